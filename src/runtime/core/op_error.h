// The failure of a native op: a JavaScript error class name and a message.
#pragma once

#include <string>
#include <utility>

namespace kelp::runtime {

struct OpError {
  std::string class_name;  // "Error", "TypeError", "BadResource", or a registered class
  std::string message;
  // Set when a JavaScript exception is already pending (for example a
  // throwing ToString); the core then lets that exception propagate as is.
  bool exception_pending = false;

  static OpError error(std::string m) { return {"Error", std::move(m)}; }
  static OpError type_error(std::string m) { return {"TypeError", std::move(m)}; }
  static OpError range_error(std::string m) { return {"RangeError", std::move(m)}; }
  static OpError of_class(std::string cls, std::string m) { return {std::move(cls), std::move(m)}; }
  static OpError bad_resource() { return {"BadResource", "Bad resource ID"}; }
  static OpError pending_exception() { return {"Error", "", true}; }
};

}  // namespace kelp::runtime
