// Per-instance store holding at most one value of each type.
#pragma once

#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelp::runtime {

class OpState {
 public:
  OpState() = default;
  OpState(const OpState&) = delete;
  OpState& operator=(const OpState&) = delete;
  ~OpState() { clear(); }

  // Stores `value`, dropping the earlier value of the same type.
  template <class T>
  void put(T value) {
    auto key = std::type_index(typeid(T));
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      static_cast<Holder<T>&>(*it->second).value = std::move(value);
      return;
    }
    entries_.emplace(key, std::make_unique<Holder<T>>(std::move(value)));
    order_.push_back(key);
  }

  template <class T>
  bool has() const {
    return entries_.count(std::type_index(typeid(T))) != 0;
  }

  // The stored value, or null. Valid until the entry is replaced or taken.
  template <class T>
  T* try_borrow() {
    auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? nullptr : &static_cast<Holder<T>&>(*it->second).value;
  }

  // Removes and returns the stored value.
  template <class T>
  std::optional<T> take() {
    auto key = std::type_index(typeid(T));
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<T> out(std::move(static_cast<Holder<T>&>(*it->second).value));
    entries_.erase(it);
    std::erase(order_, key);
    return out;
  }

  // Drops every entry, newest first. Entries may hold V8 handles, so the
  // runtime calls this before its isolate goes away.
  void clear() {
    while (!order_.empty()) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    virtual ~Entry() = default;
  };
  template <class T>
  struct Holder final : Entry {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };

  std::unordered_map<std::type_index, std::unique_ptr<Entry>> entries_;
  std::vector<std::type_index> order_;
};

}  // namespace kelp::runtime
