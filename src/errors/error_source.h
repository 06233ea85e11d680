// An underlying error carried as the cause of a ServerError.
#pragma once

#include <memory>
#include <string>

namespace kelp {

class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // The error that caused this one, if any.
  virtual const ErrorSource* cause() const { return nullptr; }
};

// Shared and immutable, so errors holding one stay cheap to copy and can be
// handed between threads.
using ErrorSourcePtr = std::shared_ptr<const ErrorSource>;

}  // namespace kelp
