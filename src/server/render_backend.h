// What the HTTP side asks of the component renderer: every route that
// renders, streams, registers or lists goes through this one interface. The
// server holds one backend behind an async mutex; every call is made while
// holding it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/server_error.h"
#include "util/result.h"
#include "wire/stream_chunk.h"

namespace kelp {

class RenderBackend {
 public:
  virtual ~RenderBackend() = default;

  // Proves the JavaScript layer is present ("extension-checks"); construction
  // fails with this error unchanged.
  virtual boost::asio::awaitable<Result<void, ServerError>> initialize() = 0;
  virtual bool initialized() const = 0;

  // The payload ("text/x-component") of one render; `props_json` is compact
  // JSON or nothing. A backend may call `runtime_done` (when set) once it no
  // longer needs the caller's exclusive hold, so that writing the payload can
  // overlap the next request's render.
  virtual boost::asio::awaitable<Result<std::string, ServerError>> render(std::string component_id,
                                                                          std::optional<std::string> props_json,
                                                                          std::function<void()> runtime_done) = 0;

  // Registered ids in registry order.
  virtual std::vector<std::string> list_component_ids() = 0;

  // The stream route's steps: the id a requested one is registered under,
  // making it ready in the runtime, and opening the stream of its rows.
  virtual boost::asio::awaitable<Result<std::string, ServerError>> find_component(std::string component_id) = 0;
  virtual boost::asio::awaitable<Result<void, ServerError>> load_component(std::string component_id) = 0;
  virtual boost::asio::awaitable<Result<wire::ChunkReceiver, ServerError>> open_stream(
      std::string registered_id, std::optional<std::string> props_json) = 0;

  // Registers a server component from its source text, replacing an earlier
  // registration of the id.
  virtual boost::asio::awaitable<Result<void, ServerError>> register_component(std::string component_id,
                                                                               std::string source) = 0;
  // Records a client component; answers whether the serializer now knows
  // the id.
  virtual bool register_client_component(const std::string& component_id, const std::string& file_path,
                                         const std::string& export_name) = 0;
  // Empties the cache of generated script texts.
  virtual void clear_script_cache() = 0;
};

}  // namespace kelp
