/*
 * Takes one named piece of code from request to answer on a given runtime. A cached value or an
 * earlier registration under the name answers at once; otherwise the code runs as a module or as a
 * classic script, and some script failures are tried again as a module. Modules are loaded,
 * evaluated and given an event-loop run, and components are then registered by a small generated
 * script. Scripts answer with their value as JSON, the settled value of a promise, or an open
 * promise for the caller to finish. The registration keys kept in the loader link one request to
 * later ones.
 */
#include "runtime/host/script_processing.h"

#include <fmt/format.h>

#include "runtime/core/host_queries.h"
#include "runtime/core/runtime.h"
#include "runtime/module_loader/server_module.h"
#include "runtime/module_loader/specifiers.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/host/promise_resolution.h"
#include "runtime/host/script_policy.h"
#include "util/js_literal.h"
#include "util/whatwg_url.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
using Answer = Result<json::Value, ServerError>;

// The answer when a module's work was already done under this name: a success that carries a
// status instead of a value.
json::Value status_object(std::string_view status, std::string_view name) {
  json::Object o;
  o["status"] = status;
  o["component"] = name;
  return o;
}

// The sense is reversed from the parser's: a value here is the parse error's text, and nothing
// means the specifier is a valid URL.
std::optional<std::string> specifier_error(const std::string& specifier) {
  auto parsed = url::parse(specifier);
  if (parsed) return std::nullopt;
  return parsed.error();
}

// Retry of a plain script that failed with module syntax.
asio::awaitable<Answer> run_as_retried_module(Runtime& runtime, HostModuleLoader& loader, const std::string& name,
                                              const std::string& code) {
  const std::string specifier = internal_module_specifier(name, kInternalPrefix);
  // The code goes to the loader under this specifier before load_side_module runs, because that
  // call is given the specifier alone.
  add_module_code(loader, specifier, wrap_server_module(code, name));
  if (auto bad = specifier_error(specifier))
    co_return Err(ServerError::js_execution(fmt::format("Failed to create module specifier for '{}': {}", name, *bad)));
  auto id = runtime.load_side_module(specifier);
  if (!id) {
    const auto& t = id.error().display();
    // "Module already evaluated" is an error on this retry path, reported as a runtime error
    // together with "assertion"; run_module takes the same text as success.
    if (is_module_runtime_text(t)) co_return Err(ServerError::js_runtime(fmt::format("Runtime error loading module: {}", t)));
    co_return Err(ServerError::js_execution(fmt::format("Failed to load module '{}': {}", name, t)));
  }
  auto evaluated = co_await runtime.evaluate_module(id.value());
  if (!evaluated) {
    const auto& t = evaluated.error().display();
    if (is_module_runtime_text(t))
      co_return Err(ServerError::js_runtime(fmt::format("Runtime error evaluating module: {}", t)));
    co_return Err(ServerError::js_execution(fmt::format("Failed to evaluate module '{}': {}", name, t)));
  }
  auto pumped = co_await pump_event_loop(runtime, fmt::format("module exec for '{}'", name));
  if (!pumped) co_return Err(std::move(pumped).error());
  // Evaluating a module yields no completion value, so a script that succeeds only on this retry
  // answers null.
  co_return json::Value(nullptr);
}

// `result` is what running the code as a classic script gave.
asio::awaitable<ScriptOutcome> run_plain(Runtime& runtime, HostModuleLoader& loader, const std::string& name,
                                         const std::string& code, std::optional<std::uint64_t> await_ms,
                                         Result<JsValue, CoreError> result, bool may_defer) {
  if (!result) {
    const std::string& t = result.error().display();
    // Each case returns, so the code after this block can rely on `result` holding a value. Only
    // RetryAsModule gives the code another run; the other kinds end the request with an error.
    switch (classify_plain_failure(t, code)) {
      case PlainFailure::SyntaxError:
        co_return Err(ServerError::js_execution(fmt::format("Syntax error in script '{}': {}", name, t)));
      case PlainFailure::Critical:
        co_return Err(ServerError::js_runtime(fmt::format("Critical runtime error: {}", t)));
      case PlainFailure::RuntimeError:
        co_return Err(ServerError::js_execution(fmt::format("Runtime error in script '{}': {}", name, t)));
      case PlainFailure::RetryAsModule:
        co_return co_await run_as_retried_module(runtime, loader, name, code);
      case PlainFailure::Failed:
        co_return Err(ServerError::js_execution(fmt::format("Failed to execute script '{}': {}", name, t)));
    }
  }
  JsValue value = std::move(result).value();
  // A waited promise gets its handlers before the loop runs: a rejection at
  // once then answers like a late one.
  std::optional<PromiseWait> wait;
  // The name is asked first: a script called "async_job" gets the handler-based wait even when
  // `await_ms` is set, and `await_ms` then only supplies the time limit. With neither, a returned
  // promise is not waited for and is converted like any other value.
  if (needs_promise_handling(name))
    wait = start_promise_wait(runtime, name, value);
  else if (await_ms)
    wait = start_direct_promise_wait(runtime, name, value);
  // The wait goes on outside the request, beside other requests and waits.
  if (wait && may_defer)
    co_return OpenPromise{name, std::move(value), std::move(*wait), await_ms ? *await_ms : promise_timeout_ms(name)};
  // A waited promise's answer does not wait for unrelated work of the page
  // (a later Suspense promise's timer, say): the loop runs until it settles.
  std::function<bool()> done;
  // The callback refers to `value` in this coroutine's frame, so `value` must not be moved until
  // the loop run is over. Without a wait, `done` stays empty and the loop runs until it has
  // settled or reached its limit.
  if (wait) done = [&runtime, &value] { return !is_pending_promise(runtime, value); };
  auto pumped = co_await pump_event_loop(runtime, fmt::format("initial simple exec for '{}'", name), std::nullopt,
                                         std::move(done));
  if (!pumped) co_return Err(std::move(pumped).error());
  if (!wait) {
    // A batch with a failed member has no clean value and falls through to the ordinary
    // conversion.
    if (is_script_batch_name(name))
      if (auto clean = read_clean_batch_value(runtime, value)) co_return std::move(*clean);
    co_return value_to_json(runtime, value);
  }
  // The loop run above may end at its own limit with the promise still pending; the rest of the
  // wait happens here. Without `await_ms` the limit comes from the name: with a base of 2000,
  // "render_SuspenseList" gets 6000 ms.
  co_return co_await finish_promise_wait(runtime, name, std::move(value), std::move(*wait), await_ms);
}

// The settled answer of the registration template, as a failure text when
// the registration did not succeed.
std::optional<std::string> registration_failure(const json::Value& answer) {
  const auto* o = answer.if_object();
  // An answer that is not an object counts as a success. An object fails when its `success` is the
  // boolean false, or when it is the failure object of a rejected or timed-out promise.
  if (!o) return std::nullopt;
  if (const auto* success = o->if_contains("success"); success && success->is_bool() && !success->get_bool()) {
    if (const auto* error = o->if_contains("error"); error && error->is_string()) return std::string(error->get_string());
    return std::string("registration reported no success");
  }
  return promise_failure(answer);
}

// Registers a component whose module run_module has already loaded, by running a script that
// imports the same specifier and calls its `__kelp_register`. The script returns a promise, so
// starting it without error proves nothing yet: the outcome is known only once the promise has
// settled and its answer has been examined.
asio::awaitable<Answer> register_component(Runtime& runtime, HostModuleLoader& loader, const std::string& name,
                                           const std::string& specifier, const HostConsole& console) {
  auto started = runtime.execute_script("registration_script", registration_script(specifier, name));
  if (!started) {
    const auto& t = started.error().display();
    if (is_module_runtime_text(t))
      co_return Err(ServerError::js_runtime(fmt::format("Runtime error during registration: {}", t)));
    co_return Err(
        ServerError::js_execution(fmt::format("Failed to execute registration script for '{}': {}", name, t)));
  }
  auto pumped = co_await pump_event_loop(runtime, fmt::format("component registration for '{}'", name));
  if (!pumped) co_return Err(std::move(pumped).error());
  // The template is async: wait for what its promise settles to.
  auto answer = co_await resolve_promise_result(runtime, name, std::move(started).value());
  if (!answer) co_return Err(std::move(answer).error());
  // The script catches its own exceptions and returns them as `success: false`, so a failed
  // registration arrives here as an ordinary settled value and has to be looked for.
  if (auto failure = registration_failure(answer.value())) {
    console.out("[KELP_ERROR] Registration failed: " + *failure);
    co_return Err(ServerError::js_execution(fmt::format("Failed to register component '{}': {}", name, *failure)));
  }
  // Set only after success, so a component whose registration failed is not answered as already
  // evaluated next time. The key must be spelled as start_script_request looks it up.
  loader.mark_registration_key("registered_" + name);
  co_return json::Value(nullptr);
}

asio::awaitable<Answer> run_module(Runtime& runtime, HostModuleLoader& loader, const std::string& name,
                                   const std::string& code, bool component, const HostConsole& console) {
  const std::string specifier = internal_module_specifier(name, kInternalPrefix);
  add_module_code(loader, specifier, code);
  if (auto bad = specifier_error(specifier))
    co_return Err(ServerError::js_execution(fmt::format("Failed to create module specifier for '{}': {}", name, *bad)));
  auto id = runtime.load_side_module(specifier);
  if (!id) {
    const auto& t = id.error().display();
    // Repeated loading of a module is answered as a success with a status, not as an error.
    if (t.find("Module already evaluated") != std::string::npos) {
      console.out(fmt::format("[KELP_HMR] Module '{}' already loaded, continuing with evaluation", name));
      co_return status_object("already_loaded", name);
    }
    co_return Err(ServerError::js_execution(fmt::format("Failed to load module '{}': {}", name, t)));
  }
  auto evaluated = co_await runtime.evaluate_module(id.value());
  if (!evaluated) {
    const auto& t = evaluated.error().display();
    // An evaluation that was already done is no failure: the event-loop run is skipped and a
    // component still goes on to registration.
    if (t.find("Module already evaluated") == std::string::npos)
      co_return Err(ServerError::js_execution(fmt::format("Failed to evaluate module '{}': {}", name, t)));
    console.out(fmt::format("[KELP_HMR] Module '{}' already evaluated, continuing", name));
  } else {
    auto pumped = co_await pump_event_loop(runtime, fmt::format("module execution for '{}'", name));
    if (!pumped) co_return Err(std::move(pumped).error());
  }
  // A component gets its key from register_component once registration succeeds; other modules
  // have no such step and are marked right below.
  if (component) co_return co_await register_component(runtime, loader, name, specifier, console);
  loader.mark_registration_key("registered_" + name);
  co_return json::Value(nullptr);
}

}  // namespace

// Doubled braces stand for single ones in the format string. The placeholders carry no quotes of
// their own because js_string_literal turns each value into a complete literal, which is why the
// name is joined with `+` in the error message. The returned promise settles to an object with a
// `success` flag, the shape registration_failure reads.
std::string registration_script(const std::string& specifier, const std::string& name) {
  const std::string quoted_name = js_string_literal(name);
  return fmt::format(R"JS((async function() {{
  try {{
    const module = await import({0});
    if (typeof module.__kelp_register === "function") {{
      const result = module.__kelp_register.call(module);
      return {{ success: true, result: result }};
    }}
    return {{ success: false, error: "No __kelp_register function found" }};
  }} catch (error) {{
    const message = error && error.message !== undefined ? error.message : String(error);
    console.error("[KELP_ERROR] Failed to call __kelp_register for '" + {1} + "': " + message);
    return {{ success: false, error: message }};
  }}
}})())JS",
                     js_string_literal(specifier), quoted_name);
}

asio::awaitable<ScriptOutcome> start_script_request(Runtime& runtime, HostModuleLoader& loader, std::string name,
                                                    std::string code, const HostConsole& console,
                                                    std::optional<std::uint64_t> await_ms, bool may_defer) {
  // The name alone decides here and in the key test below; the code is not compared, so different
  // code sent under a cached or registered name does not run. Once run_module has finished "page",
  // the key "registered_page" makes the next request for "page" answer "already_evaluated". Plain
  // scripts set no such key and run each time.
  if (auto cached = loader.get_cached_value(name)) co_return Answer(std::move(*cached));
  const bool component = name.starts_with("component_");
  if (loader.has_registration_key("registered_" + name)) co_return Answer(status_object("already_evaluated", name));

  // The "use module" marker and the component name choose the module path;
  // otherwise the code's own syntax decides, never a substring of it: code
  // that compiles only as a module is not run as a script.
  if (component || code.find("\"use module\"") != std::string::npos)
    co_return co_await run_module(runtime, loader, name, code, component, console);
  // Three outcomes: a failure, a value, or success with nothing inside when the code compiles only
  // as a module. The last has to be sent to run_module before the value is unpacked below.
  auto ran = runtime.execute_script_unless_module("script", code);
  if (ran && !ran.value()) co_return co_await run_module(runtime, loader, name, code, component, console);
  Result<JsValue, CoreError> result =
      ran ? Result<JsValue, CoreError>(std::move(*ran.value())) : Result<JsValue, CoreError>(Err(std::move(ran).error()));
  co_return co_await run_plain(runtime, loader, name, code, await_ms, std::move(result), may_defer);
}

asio::awaitable<Result<json::Value, ServerError>> process_script_request(Runtime& runtime, HostModuleLoader& loader,
                                                                        std::string name, std::string code,
                                                                        const HostConsole& console,
                                                                        std::optional<std::uint64_t> await_ms) {
  auto outcome = co_await start_script_request(runtime, loader, std::move(name), std::move(code), console, await_ms,
                                               false);
  // Passing false for `may_defer` keeps run_plain from returning an OpenPromise, so the outcome
  // holds an Answer; with true, std::get could throw here.
  co_return std::get<Answer>(std::move(outcome));
}

}  // namespace kelp::runtime
