// A real runtime for the renderer, the calls made into it, and a copy of the
// fixture app as the working directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/host_test_support.h"
#include "runtime/host/runtime_handle.h"
#include "util/js_literal.h"

namespace kelp::rsc::testing {

namespace fs = std::filesystem;

// Passes every call on and remembers script names and module specifiers.
class RecordingRuntime final : public runtime::JsRuntimeInterface {
 public:
  // Shares ownership of the wrapped runtime. Plain and awaited scripts, added modules and cache
  // clears are noted; function calls, streaming, module loading and evaluation pass through
  // without a trace in the list.
  explicit RecordingRuntime(std::shared_ptr<runtime::JsRuntimeInterface> inner) : inner_(std::move(inner)) {}

  runtime::JsOp<json::Value> execute_script(std::string name, std::string script) override {
    // Must come before the forwarding line, which moves the name away. It also means that a call
    // is listed even if it later fails.
    note(name);
    return inner_->execute_script(std::move(name), std::move(script));
  }
  runtime::JsOp<json::Value> execute_script_awaited(std::string name, std::string script,
                                                    std::uint64_t await_ms) override {
    note(name);
    return inner_->execute_script_awaited(std::move(name), std::move(script), await_ms);
  }
  runtime::JsOp<json::Value> execute_function(std::string f, json::Array args) override {
    return inner_->execute_function(std::move(f), std::move(args));
  }
  runtime::JsOp<void> execute_script_streaming(std::string name, std::string script, wire::ChunkSender s) override {
    return inner_->execute_script_streaming(std::move(name), std::move(script), std::move(s));
  }
  runtime::JsOp<void> add_module_to_loader(std::string id) override { return inner_->add_module_to_loader(std::move(id)); }
  runtime::JsOp<std::size_t> load_es_module(std::string id) override { return inner_->load_es_module(std::move(id)); }
  runtime::JsOp<json::Value> evaluate_module(std::size_t id) override { return inner_->evaluate_module(id); }
  runtime::JsOp<json::Value> get_module_namespace(std::size_t id) override { return inner_->get_module_namespace(id); }
  runtime::JsOp<void> add_module_only(std::string specifier, std::string code) override {
    // The prefix keeps module specifiers apart from script names, since both share one list in
    // call order.
    note("add:" + specifier);
    return inner_->add_module_only(std::move(specifier), std::move(code));
  }
  runtime::JsOp<void> clear_caches(std::string id) override {
    note("clear_caches:" + id);
    return inner_->clear_caches(std::move(id));
  }
  void shutdown() override { inner_->shutdown(); }

  // Returns a copy made under the lock, so a test can inspect it while further calls are being
  // noted.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Lets a test drop the calls of its preparation and look only at what follows.
  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<runtime::JsRuntimeInterface> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A file that cannot be opened gives empty text, not an error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent directories and replaces any earlier content.
inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test works in its own copy of the fixture app, as working directory.
class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Random numbers in the name keep test processes that run at the same time out of each other's
    // directories.
    top_ = fs::temp_directory_path() / ("kelp_renderer_" + std::to_string(rd()) + std::to_string(rd()));
    root_ = top_ / "app";
    // The parent has to exist first, because the recursive copy creates the app directory but not
    // the levels above it.
    fs::create_directories(top_);
    fs::copy(fs::path(KELP_SOURCE_DIR) / "tests/rsc/renderer/fixture_app", root_, fs::copy_options::recursive);
    // Saved before the change so that TearDown can go back. The working directory belongs to the
    // whole process, so tests of this fixture cannot overlap within one process.
    previous_ = fs::current_path();
    fs::current_path(root_);
    runtime::ExecutorOptions options;
    options.console = console_.sink();
    options.restart_pause = std::chrono::milliseconds(0);
    base_ = runtime::create_js_runtime(std::nullopt, options);
    recording_ = std::make_shared<RecordingRuntime>(base_.runtime);
    // A copy of the handle with only the runtime exchanged: the renderer's calls go through the
    // recorder, while calls made through base_ bypass it.
    runtime::JsRuntimeHandle handle = base_;
    handle.runtime = recording_;
    renderer_ = new_rsc_renderer(handle, RendererSettings{});
  }

  void TearDown() override {
    // The renderer goes first, then the recorder and the base handle, so that the fixture's
    // references to the runtime are dropped from the outermost user inwards.
    renderer_.reset();
    recording_.reset();
    base_ = {};
    // Leaves the temporary directory before it is deleted.
    fs::current_path(previous_);
    std::error_code ec;
    // With an error code, a failed removal does not throw and the test result stands.
    fs::remove_all(top_, ec);
    // Keeps a value set by one test from reaching the next. The variable is removed, not put back
    // to an earlier value.
    unsetenv("NODE_ENV");
  }

  template <class T>
  T await(boost::asio::awaitable<T> op) {
    return runtime::testing::await_on_test_thread(std::move(op));
  }

  Result<void, ServerError> register_source(const std::string& id, const std::string& source) {
    return await(register_component(*renderer_, id, source));
  }
  // The path is relative to the copied app, and only the file's text is passed on to registration.
  Result<void, ServerError> register_file(const std::string& id, const std::string& relative) {
    return register_source(id, read_file(root_ / relative));
  }

  Result<json::Value, ServerError> run(const std::string& name, const std::string& script) {
    return await(runtime::execute_script_with_timeout(renderer_->runtime, name, script));
  }

  // The JSON element tree of the component rendered without props.
  std::string render_text(const std::string& id) {
    // Calls the component directly with empty props instead of going through render_rsc. The id is
    // quoted as a JavaScript string literal, so slashes or quotes in it cannot break the script.
    auto out = run("probe_render", "JSON.stringify(renderToRSC(globalThis[" + js_string_literal(id) + "]({}), {}))");
    if (!out) return "error: " + out.error().display();
    // A string answer is returned as it is, without a second layer of JSON quotes; any other value
    // is written as JSON.
    return out->is_string() ? std::string(out->get_string()) : json::to_string(*out);
  }

  std::vector<std::string> calls() const { return recording_->calls(); }

  runtime::testing::CapturedConsole console_;
  runtime::JsRuntimeHandle base_;
  std::shared_ptr<RecordingRuntime> recording_;
  std::shared_ptr<RscRenderer> renderer_;
  fs::path top_, root_, previous_;
};

// Finds the first exact match. A missing item gives the list's size, so in an order check it
// counts as coming after everything, and a test that needs it present must check that separately.
inline std::size_t index_of(const std::vector<std::string>& list, std::string_view item) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == item) return i;
  return list.size();
}

}  // namespace kelp::rsc::testing
