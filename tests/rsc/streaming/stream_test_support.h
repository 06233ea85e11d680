// Running streamed renders on a real runtime from a test thread.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rsc/streaming/streaming_renderer.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::rsc::streaming::testing {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Either error is set and no chunks were read, or chunks holds the rows in order and arrivals[i]
// is the time at which chunks[i] was received.
struct StreamOutcome {
  std::optional<ServerError> error;
  std::vector<wire::RscStreamChunk> chunks;
  std::vector<Clock::time_point> arrivals;

  std::string body() const {
    std::string out;
    for (const auto& c : chunks) out += c.data;
    return out;
  }
};

// One stream, read to its end; the renderer is dropped as soon as it has
// answered, as the route does. With `read_rows` set, the reader goes away
// after that many rows.
inline StreamOutcome run_stream(const runtime::JsRuntimeHandle& handle, std::string id,
                                std::optional<std::string> props = std::nullopt,
                                std::optional<std::size_t> read_rows = std::nullopt) {
  // The lambda captures locals by reference. That holds because io.run() below returns only once
  // the coroutine has finished.
  asio::io_context io;
  StreamOutcome out;
  // An exception inside the coroutine reaches the completion handler, is kept here and is thrown
  // again on the test thread after the loop ends.
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Declared outside the inner block so that it outlives the renderer, which is destroyed at
        // the end of that block while rows may still be on their way.
        std::optional<wire::ChunkReceiver> receiver;
        {
          StreamingRenderer renderer(handle);
          auto answer = co_await renderer.stream_component(id, props);
          if (!answer) {
            out.error = answer.error();
            co_return;
          }
          receiver.emplace(std::move(answer).value());
        }
        // With read_rows at 4 the loop ends after the fourth row without asking for a fifth.
        // Leaving the coroutine then destroys the receiver, which is how the reader goes away. An
        // empty chunk marks the normal end of the stream.
        while (!read_rows || out.chunks.size() < *read_rows) {
          auto chunk = co_await receiver->receive();
          if (!chunk) break;
          out.chunks.push_back(std::move(*chunk));
          out.arrivals.push_back(Clock::now());
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

inline Result<json::Value, ServerError> run_script(const runtime::JsRuntimeHandle& handle, std::string code,
                                                  std::string name = "fixture") {
  asio::io_context io;
  // Optional because there is no result to hold until the coroutine has run; io.run() blocks until
  // then.
  std::optional<Result<json::Value, ServerError>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await runtime::execute_script_with_timeout(handle, std::move(name), std::move(code)));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace kelp::rsc::streaming::testing
