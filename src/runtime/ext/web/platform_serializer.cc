// Built without RTTI: the V8 library's delegate classes carry no type
// information to derive from.
#include "runtime/ext/web/platform_serializer.h"

#include <utility>
#include <vector>

namespace kelp::runtime::ext {
namespace {

// ForApi looks the symbol up by name in a registry of the isolate, so registering and reading the
// hooks arrive at the same key without a stored handle. Scripts cannot see properties under
// private symbols.
v8::Local<v8::Private> hooks_key(v8::Isolate* isolate) {
  return v8::Private::ForApi(isolate, v8::String::NewFromUtf8Literal(isolate, "kelp.cloneHooks"));
}

// Positions in the array that set_clone_hooks stores; both must keep the same order.
enum Hook : std::uint32_t { kWrite = 0, kRevive = 1, kBlanks = 2 };

// The registered hook, or empty.
v8::MaybeLocal<v8::Object> hook(v8::Isolate* isolate, v8::Local<v8::Context> context, Hook index) {
  v8::Local<v8::Value> hooks;
  // Before any registration the private property reads as undefined, which fails the array check
  // and gives an empty result.
  if (!context->Global()->GetPrivate(context, hooks_key(isolate)).ToLocal(&hooks) || !hooks->IsArray()) return {};
  v8::Local<v8::Value> value;
  // Functions are objects too, so this test fits the two hooks as well as the blanks; callers that
  // want to call the result check IsFunction themselves.
  if (!hooks.As<v8::Array>()->Get(context, index).ToLocal(&value) || !value->IsObject()) return {};
  return value.As<v8::Object>();
}

// Only schedules the exception in V8; the caller must then return its own failure value at once.
void throw_error(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

}  // namespace

// Lets V8 write platform objects by asking the write hook for a plain form and serialising that in
// their place. Serializer and delegate need each other, so the delegate is built first and gets
// its pointer through attach() before anything is written.
class PlatformSerializer::Delegate final : public v8::ValueSerializer::Delegate {
 public:
  explicit Delegate(v8::Local<v8::Context> context) : context_(context) {}
  void attach(v8::ValueSerializer* serializer) { serializer_ = serializer; }

  void ThrowDataCloneError(v8::Local<v8::String> message) override {
    // V8 supplies the message for a value it cannot clone, such as a function; it is thrown as a
    // plain Error.
    context_->GetIsolate()->ThrowException(v8::Exception::Error(message));
  }

  v8::Maybe<bool> WriteHostObject(v8::Isolate* isolate, v8::Local<v8::Object> object) override {
    v8::Local<v8::Object> write;
    if (!hook(isolate, context_, kWrite).ToLocal(&write) || !write->IsFunction()) {
      throw_error(isolate, "A platform object could not be cloned.");
      return v8::Nothing<bool>();
    }
    v8::Local<v8::Value> argv[] = {object};
    v8::Local<v8::Value> form;
    // The hook threw, and its exception is still pending; Nothing makes V8 stop writing and lets
    // that exception reach the caller.
    if (!write.As<v8::Function>()->Call(context_, v8::Undefined(isolate), 1, argv).ToLocal(&form)) {
      return v8::Nothing<bool>();
    }
    // The form goes through the same serializer, right after V8's host object marker. It may
    // itself contain platform objects, which come back to this method.
    return serializer_->WriteValue(context_, form);
  }

 private:
  v8::Local<v8::Context> context_;
  v8::ValueSerializer* serializer_ = nullptr;
};

// The serializer holds a raw pointer to the delegate. delegate_ is declared before serializer_, so
// it is built first and destroyed last.
PlatformSerializer::PlatformSerializer(v8::Isolate* isolate, v8::Local<v8::Context> context)
    : delegate_(std::make_unique<Delegate>(context)),
      serializer_(std::make_unique<v8::ValueSerializer>(isolate, delegate_.get())) {
  delegate_->attach(serializer_.get());
}

// Defined here because the header only declares Delegate, and unique_ptr needs the complete type
// to delete it.
PlatformSerializer::~PlatformSerializer() = default;

// Rebuilds platform objects in two phases: ReadHostObject hands V8 an unfilled copy and notes it
// in pending_, and revive() fills in the copies once the whole value has been read.
class PlatformDeserializer::Delegate final : public v8::ValueDeserializer::Delegate {
 public:
  explicit Delegate(v8::Local<v8::Context> context) : context_(context) {}
  void attach(v8::ValueDeserializer* deserializer) { deserializer_ = deserializer; }

  // Runs no JavaScript: the object is a copy of the registered blank
  // instance and gets its state from revive().
  v8::MaybeLocal<v8::Object> ReadHostObject(v8::Isolate* isolate) override {
    v8::Local<v8::Value> form;
    // Reads back the form that WriteHostObject wrote. Platform objects nested in it are read
    // during this call, so they enter pending_ before the outer one and are revived before it.
    if (!deserializer_->ReadValue(context_).ToLocal(&form)) return {};
    v8::Local<v8::Object> blanks;
    v8::Local<v8::Value> tag;
    v8::Local<v8::Value> blank;
    // A form [t, data] needs a registered object under blanks[t]. A form that is no array, a tag
    // that is no string and an unknown tag all end in the same error.
    if (!form->IsArray() || !hook(isolate, context_, kBlanks).ToLocal(&blanks) ||
        !form.As<v8::Array>()->Get(context_, 0).ToLocal(&tag) || !tag->IsString() ||
        !blanks->GetRealNamedProperty(context_, tag.As<v8::String>()).ToLocal(&blank) || !blank->IsObject()) {
      throw_error(isolate, "A platform object could not be read.");
      return {};
    }
    // Clone makes a shallow copy without running a constructor.
    auto object = blank.As<v8::Object>()->Clone();
    pending_.push_back({v8::Global<v8::Object>(isolate, object), v8::Global<v8::Value>(isolate, form)});
    return object;
  }

  bool revive(v8::Isolate* isolate) {
    if (pending_.empty()) return true;
    v8::Local<v8::Object> revive;
    if (!hook(isolate, context_, kRevive).ToLocal(&revive) || !revive->IsFunction()) {
      throw_error(isolate, "A platform object could not be read.");
      return false;
    }
    // Runs in the order of reading. The first hook that throws ends the loop with its exception
    // pending, and the remaining objects stay unfilled.
    for (auto& [object, form] : pending_) {
      v8::Local<v8::Value> argv[] = {object.Get(isolate), form.Get(isolate)};
      if (revive.As<v8::Function>()->Call(context_, v8::Undefined(isolate), 2, argv).IsEmpty()) return false;
    }
    // Forgets the finished objects, so that a further read() on this deserializer does not revive
    // them twice.
    pending_.clear();
    return true;
  }

 private:
  v8::Local<v8::Context> context_;
  v8::ValueDeserializer* deserializer_ = nullptr;
  // V8 calls ReadHostObject inside its own handle scopes, so what outlives
  // the call is held in globals.
  std::vector<std::pair<v8::Global<v8::Object>, v8::Global<v8::Value>>> pending_;
};

// V8 reads straight from data without copying it, so the buffer must outlive this object.
PlatformDeserializer::PlatformDeserializer(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                           const std::uint8_t* data, std::size_t size)
    : delegate_(std::make_unique<Delegate>(context)),
      deserializer_(std::make_unique<v8::ValueDeserializer>(isolate, data, size, delegate_.get())),
      context_(context) {
  delegate_->attach(deserializer_.get());
}

// Expects the header to have been read through get(). An empty result means that reading or
// reviving failed.
v8::MaybeLocal<v8::Value> PlatformDeserializer::read() {
  v8::Local<v8::Value> value;
  if (!deserializer_->ReadValue(context_).ToLocal(&value)) return {};
  if (!delegate_->revive(context_->GetIsolate())) return {};
  return value;
}

PlatformDeserializer::~PlatformDeserializer() = default;

// The array order must match the Hook enum. A second call on the same context replaces the earlier
// hooks.
void set_clone_hooks(v8::Local<v8::Context> context, v8::Local<v8::Function> write, v8::Local<v8::Function> revive,
                     v8::Local<v8::Object> blanks) {
  auto* isolate = context->GetIsolate();
  v8::Local<v8::Value> hooks[] = {write, revive, blanks};
  context->Global()->SetPrivate(context, hooks_key(isolate), v8::Array::New(isolate, hooks, 3)).Check();
}

v8::MaybeLocal<v8::Function> new_platform_object_base(v8::Local<v8::Context> context) {
  auto* isolate = context->GetIsolate();
  auto tmpl = v8::FunctionTemplate::New(isolate);
  tmpl->SetClassName(v8::String::NewFromUtf8Literal(isolate, "PlatformObject"));
  // The internal field is what makes V8 treat the instances as host objects and pass them to
  // WriteHostObject instead of copying their properties.
  tmpl->InstanceTemplate()->SetInternalFieldCount(1);
  return tmpl->GetFunction(context);
}

}  // namespace kelp::runtime::ext
