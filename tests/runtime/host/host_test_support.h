// Helpers for the runtime host tests: running pending operations from a test
// thread and capturing the host's console lines.
#pragma once

#include <chrono>
#include <exception>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/core/extension.h"
#include "runtime/host/host_console.h"
#include "runtime/host/host_extensions.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::runtime::testing {

// Runs one awaitable on a fresh io_context of the calling thread, standing
// in for a task on the HTTP side.
template <class T>
T await_on_test_thread(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  auto wrapper = [](boost::asio::awaitable<T> op, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  boost::asio::co_spawn(io, wrapper(std::move(op), out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The host's extensions plus timers on the core's own queue (and optionally
// a process global with known variables).
inline std::vector<Extension> test_extensions(bool with_process = false) {
  auto list = default_host_extensions();
  Extension ext;
  ext.name = "test_globals";
  std::string source =
      "globalThis.setTimeout = (cb, ms) => Kelp.core.queueTimer(ms || 0, false, cb);\n"
      "globalThis.setInterval = (cb, ms) => Kelp.core.queueTimer(ms || 0, true, cb);\n";
  if (with_process) source += "globalThis.process = { env: { EXISTING: 'old', KEEP: 'kept' } };\n";
  ext.modules.push_back({"ext:test_globals/globals.js", source});
  ext.entry_module = "ext:test_globals/globals.js";
  list.push_back(std::move(ext));
  return list;
}

// Collects console lines. The lines live in shared state, because a
// JavaScript thread may still write after the test has let go of it.
class CapturedConsole {
 public:
  ConsoleSink sink() {
    return [state = state_](ConsoleStream stream, std::string_view line) {
      std::lock_guard lock(state->mutex);
      (stream == ConsoleStream::Out ? state->out : state->err).emplace_back(line);
    };
  }
  std::vector<std::string> out() const {
    std::lock_guard lock(state_->mutex);
    return state_->out;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(state_->mutex);
    return state_->err;
  }
  bool out_has(std::string_view part) const { return has(out(), part); }
  bool err_has(std::string_view part) const { return has(err(), part); }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> out, err;
  };
  static bool has(const std::vector<std::string>& lines, std::string_view part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Hands out loaders and tells whether all of them are gone, which they are
// once every JavaScript thread that used them has been joined.
class LoaderWatch {
 public:
  std::function<std::shared_ptr<HostModuleLoader>()> factory() {
    return [state = state_] {
      auto loader = new_module_loader();
      std::lock_guard lock(state->mutex);
      state->loaders.push_back(loader);
      return loader;
    };
  }
  bool all_gone() const {
    std::lock_guard lock(state_->mutex);
    bool gone = true;
    for (const auto& l : state_->loaders) gone = gone && l.expired();
    return gone;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::weak_ptr<HostModuleLoader>> loaders;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A lazy runtime handle on the test extensions with its console captured;
// every JavaScript thread it started has ended before the next test.
class HostRuntimeTest : public ::testing::Test {
 protected:
  explicit HostRuntimeTest(bool with_process = false) : with_process_(with_process) {}

  // The options of `handle`, for further runtimes in a test.
  ExecutorOptions options() {
    ExecutorOptions o;
    o.console = console.sink();
    o.new_loader = loaders.factory();
    o.extensions = [with_process = with_process_] { return test_extensions(with_process); };
    return o;
  }
  void SetUp() override { handle = create_js_runtime(std::nullopt, options()); }
  void TearDown() override {
    handle = {};
    EXPECT_TRUE(loaders.all_gone());
  }
  JsRuntimeInterface& rt() { return *handle.runtime; }

  CapturedConsole console;
  LoaderWatch loaders;
  JsRuntimeHandle handle;

 private:
  bool with_process_;
};

}  // namespace kelp::runtime::testing
