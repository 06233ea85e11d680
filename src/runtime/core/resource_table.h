// Native objects handed to JavaScript as small numeric ids.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/core/op_error.h"
#include "util/result.h"

namespace kelp::runtime {

class Resource {
 public:
  virtual ~Resource() = default;
  virtual std::string name() const = 0;
  // Called when JavaScript closes the id; the object may live on while
  // native code still holds it.
  virtual void close() {}
};

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  bool has(ResourceId id) const { return resources_.count(id) != 0; }
  std::size_t size() const { return resources_.size(); }

  // A missing id, or one of another type, is the op error "Bad resource ID".
  template <class T>
  Result<std::shared_ptr<T>, OpError> get(ResourceId id) const {
    auto it = resources_.find(id);
    if (it == resources_.end()) return Err(OpError::bad_resource());
    auto typed = std::dynamic_pointer_cast<T>(it->second);
    if (!typed) return Err(OpError::bad_resource());
    return typed;
  }

  Result<std::shared_ptr<Resource>, OpError> take(ResourceId id);
  // Removes the id and calls the resource's close().
  Result<void, OpError> close(ResourceId id);
  void clear();

 private:
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
  ResourceId next_id_ = 0;
};

}  // namespace kelp::runtime
