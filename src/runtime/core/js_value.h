// A JavaScript value kept alive across handle scopes on the JavaScript
// thread. The runtime releases every JsValue still alive before its isolate
// goes away, so one that outlives its runtime is merely empty.
#pragma once

#include <memory>

#include <v8.h>

namespace kelp::runtime {

struct ValueSlot {
  v8::Global<v8::Value> value;
};

class JsValue {
 public:
  JsValue() = default;
  explicit JsValue(std::shared_ptr<ValueSlot> slot) : slot_(std::move(slot)) {}

  bool empty() const { return !slot_ || slot_->value.IsEmpty(); }
  // Empty handle when released.
  v8::Local<v8::Value> get(v8::Isolate* isolate) const {
    return empty() ? v8::Local<v8::Value>() : slot_->value.Get(isolate);
  }

 private:
  std::shared_ptr<ValueSlot> slot_;
};

}  // namespace kelp::runtime
