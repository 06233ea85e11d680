// The small pieces every op file writes between V8 and C++: strings, op
// answers and extension records with their embedded modules.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <v8.h>

#include "runtime/core/extension.h"
#include "runtime/core/op.h"

namespace kelp::runtime {

// A V8 string of UTF-8 `text`; the empty string when V8 cannot make it.
inline v8::Local<v8::String> v8_string(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
      .FromMaybe(v8::String::Empty(isolate));
}

// An op's answer from a handle of any type.
template <class T>
OpResult op_value(v8::Local<T> value) {
  return v8::Local<v8::Value>(value);
}

// `name` with the modules "ext:<name>/<file>" compiled from js/<name>/<file>.
inline Extension extension_with_modules(std::string name, std::initializer_list<std::string_view> files) {
  Extension e;
  e.name = std::move(name);
  for (auto file : files) e.modules.push_back(embedded_module(e.name, file));
  return e;
}

}  // namespace kelp::runtime
