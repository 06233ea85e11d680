// The server's backend over the real renderer on a fresh runtime,
// initialised as server construction does it, and the body that posts a
// source to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/runtime_handle.h"
#include "server/renderer_backend.h"
#include "util/json.h"

namespace kelp::testing_http {

// Without `from_disk` nothing is registered from source files.
inline std::unique_ptr<RenderBackend> real_backend(runtime::JsRuntimeHandle handle =
                                                       runtime::create_js_runtime(runtime::EnvMap{}),
                                                   rsc::RendererSettings settings = {}, bool from_disk = false) {
  auto renderer = rsc::new_rsc_renderer(std::move(handle), settings);
  renderer->production = !from_disk;
  auto backend = make_rsc_render_backend(renderer);
  boost::asio::io_context io;
  auto ready = boost::asio::co_spawn(io, backend->initialize(), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(ready.get());
  return backend;
}

// The JSON body of a register post.
inline std::string register_body(std::string_view id, std::string_view source) {
  json::Object body;
  body["component_id"] = id;
  body["component_code"] = source;
  return json::to_string(body);
}

}  // namespace kelp::testing_http
