// A renderer stand-in that keeps registrations: any source registers
// except one containing "throw"; a registered id renders as
// "rendered:" + its source.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "stand_in_backend.h"

namespace kelp::testing_http {

namespace asio = boost::asio;

// Shared by the test and the backend, so results can be inspected after the server has taken
// ownership of the backend. The backend's methods hold the mutex while they touch the other
// fields.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::string> sources;
  std::set<std::string> clients;
  // Counts attempts, including those that fail; client components are not included.
  int registrations = 0;
  std::vector<std::string> order;  // ids as registration was asked
  int cache_clears = 0;
};

// Registers any source except one that throws; renders what is registered.
class RegistryBackend final : public StandInBackend {
 public:
  explicit RegistryBackend(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  asio::awaitable<Result<std::string, ServerError>> render(std::string id, std::optional<std::string>,
                                                          std::function<void()>) override {
    std::lock_guard lock(registry_->mutex);
    // Checked before the subscript below, which would otherwise insert an empty source and make an
    // unknown id appear in the listing.
    if (!registry_->sources.contains(id)) co_return Err(ServerError::not_found("Component not registered: " + id));
    co_return "rendered:" + registry_->sources[id];
  }
  std::vector<std::string> list_component_ids() override {
    std::lock_guard lock(registry_->mutex);
    std::vector<std::string> ids;
    // The map iterates in key order, so ids come out sorted, not in order of registration.
    for (const auto& [id, source] : registry_->sources) ids.push_back(id);
    return ids;
  }
  asio::awaitable<Result<void, ServerError>> register_component(std::string id, std::string source) override {
    std::lock_guard lock(registry_->mutex);
    // Recorded before the source is examined, so failed attempts show up in the count and the
    // order too.
    ++registry_->registrations;
    registry_->order.push_back(id);
    // Returns before the store, leaving an earlier source under this id in place.
    if (source.find("throw") != std::string::npos) co_return Err(ServerError::js_execution("Error: boom in " + id));
    registry_->sources[id] = source;
    co_return Ok{};
  }
  // Keeps only the id; the other two arguments are ignored and success is always reported.
  bool register_client_component(const std::string& id, const std::string&, const std::string&) override {
    std::lock_guard lock(registry_->mutex);
    registry_->clients.insert(id);
    return true;
  }
  void clear_script_cache() override {
    std::lock_guard lock(registry_->mutex);
    ++registry_->cache_clears;
  }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace kelp::testing_http
