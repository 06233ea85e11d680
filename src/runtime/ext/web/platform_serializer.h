// V8 value serialisation aware of the web platform's objects. Platform
// objects are host objects to V8 (instances of the platform object base).
// The write hook the web module registers on the context turns Blob, File,
// ImageData and DOMException into a form [tag, data] and refuses the other
// platform objects with a DataCloneError. V8 runs no JavaScript while it
// reads, so a read form first becomes a copy of the blank instance
// registered for its tag, which the revive hook fills in once reading is
// done.
#pragma once

#include <cstdint>
#include <memory>

#include <v8.h>

namespace kelp::runtime::ext {

class PlatformSerializer {
 public:
  PlatformSerializer(v8::Isolate* isolate, v8::Local<v8::Context> context);
  ~PlatformSerializer();
  PlatformSerializer(const PlatformSerializer&) = delete;
  PlatformSerializer& operator=(const PlatformSerializer&) = delete;

  v8::ValueSerializer& get() { return *serializer_; }

 private:
  class Delegate;
  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<v8::ValueSerializer> serializer_;
};

class PlatformDeserializer {
 public:
  PlatformDeserializer(v8::Isolate* isolate, v8::Local<v8::Context> context, const std::uint8_t* data,
                       std::size_t size);
  ~PlatformDeserializer();
  PlatformDeserializer(const PlatformDeserializer&) = delete;
  PlatformDeserializer& operator=(const PlatformDeserializer&) = delete;

  v8::ValueDeserializer& get() { return *deserializer_; }
  // Reads the value after the header and revives its platform objects.
  v8::MaybeLocal<v8::Value> read();

 private:
  class Delegate;
  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<v8::ValueDeserializer> deserializer_;
  v8::Local<v8::Context> context_;
};

// Registers the JavaScript hooks on `context`: write(object) answers the
// form [tag, data] of a platform object (or throws); revive(object, form)
// gives the state to a copy of blanks[tag].
void set_clone_hooks(v8::Local<v8::Context> context, v8::Local<v8::Function> write, v8::Local<v8::Function> revive,
                     v8::Local<v8::Object> blanks);

// A constructor whose instances, and those of classes extending it, are host
// objects to the serializer.
v8::MaybeLocal<v8::Function> new_platform_object_base(v8::Local<v8::Context> context);

}  // namespace kelp::runtime::ext
