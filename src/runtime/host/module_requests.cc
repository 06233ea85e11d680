/*
 * Answers module requests using the host loader, which maps component ids to specifiers and keeps
 * code and flags, and the runtime, which loads and evaluates modules. A component's specifier must
 * be known before it can be loaded; loading yields the numeric id that evaluation and namespace
 * reads take. Those two share one registration key per id, so whichever comes first evaluates the
 * module and later requests just read its namespace. Failures are returned as results, and
 * evaluation can also ask for the runtime to be replaced.
 */
#include "runtime/host/module_requests.h"

#include <fmt/format.h>

#include "runtime/core/runtime.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/host/promise_resolution.h"
#include "runtime/host/script_policy.h"
#include "runtime/core/value_conversion.h"
#include "runtime/module_loader/specifiers.h"
#include "util/whatwg_url.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
// Searched for inside the error's display text. If that wording differed, a repeated evaluation
// would be reported as a failure instead of leading to the namespace.
constexpr std::string_view kAlreadyEvaluated = "Module already evaluated";

// Module 7 gives "registered_7". Evaluation and namespace reads must build the same key, or a
// module would be evaluated twice.
std::string registration_key(std::size_t id) { return "registered_" + std::to_string(id); }

json::Value already_evaluated_status() {
  json::Object o;
  o["status"] = "already_evaluated";
  o["component"] = "get_module_namespace";
  return o;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace


Result<json::Value, ServerError> namespace_json(Runtime& runtime, std::size_t id) {
  return read_module_namespace(runtime, id);
}

Result<void, ServerError> add_module_to_loader(HostModuleLoader& loader, const std::string& component_id) {
  // Nothing is added here: the request succeeds if the loader already knows a specifier for the
  // component.
  if (loader.component_specifier(component_id)) return Ok{};
  return Err(ServerError::js_execution("Component specifier not found in loader for AddModuleToLoader: " + component_id));
}

Result<std::size_t, ServerError> load_es_module(Runtime& runtime, HostModuleLoader& loader,
                                                const std::string& component_id, const HostConsole& console) {
  auto specifier = loader.component_specifier(component_id);
  if (!specifier) {
    std::string m = "Component specifier not found for LoadEsModule: " + component_id;
    console.err("[KELP_ERROR] " + m);
    return Err(ServerError::js_execution(std::move(m)));
  }
  // This flag makes the versioned specifier the one to load. If there is no versioned specifier,
  // or it does not normalize, the plain URL is used.
  const bool hot = loader.has_registration_key("hmr_" + *specifier);
  auto url = url::normalize(*specifier);
  if (!url) {
    std::string m = fmt::format("Invalid module specifier string '{}' for component '{}': {}", *specifier,
                                component_id, url.error());
    console.err("[KELP_ERROR] " + m);
    return Err(ServerError::js_execution(std::move(m)));
  }
  const std::string plain = url.value();
  std::string chosen = plain;
  if (hot) {
    if (auto versioned = loader.component_specifier_with_version(component_id))
      if (auto parsed = url::normalize(*versioned)) chosen = parsed.value();
  }
  auto id = runtime.load_side_module(chosen);
  // The message names the plain URL even when the versioned one was tried.
  if (!id)
    return Err(ServerError::js_execution(
        fmt::format("Failed to load module '{}' (specifier: '{}'): {}", component_id, plain, id.error().display())));
  return id.value();
}

asio::awaitable<EvaluateOutcome> evaluate_module(Runtime& runtime, HostModuleLoader& loader, std::size_t id,
                                                 const HostConsole& console) {
  const std::string key = registration_key(id);
  EvaluateOutcome outcome{json::Value(nullptr)};
  if (loader.has_registration_key(key)) {
    console.out(fmt::format("[KELP_HMR] Module {} already registered, getting namespace", id));
    auto ns = namespace_json(runtime, id);
    // The module has already run, so an unreadable namespace is answered with a status object and
    // not an error.
    outcome.result = ns ? std::move(ns) : Result<json::Value, ServerError>(already_evaluated_status());
  } else {
    auto evaluated = co_await runtime.evaluate_module(id);
    if (evaluated) {
      // Marked only after evaluation succeeded, so a module that failed is evaluated again on the
      // next request. A namespace error on the next line is passed on as it is, unlike in the two
      // already-evaluated cases.
      loader.mark_registration_key(key);
      outcome.result = namespace_json(runtime, id);
    } else if (contains(evaluated.error().display(), kAlreadyEvaluated)) {
      console.out(fmt::format("[KELP_HMR] Module '{}' already evaluated during evaluation attempt", id));
      loader.mark_registration_key(key);
      auto ns = namespace_json(runtime, id);
      outcome.result = ns ? std::move(ns) : Result<json::Value, ServerError>(already_evaluated_status());
    } else {
      outcome.result =
          Err(ServerError::js_execution(fmt::format("Failed to evaluate module {}: {}", id, evaluated.error().display())));
    }
  }
  // The branches that substitute the status object cannot get here with an error, so a restart
  // follows only from a failed evaluation or a failed namespace read right after one.
  if (!outcome.result) {
    const std::string text = outcome.result.error().display();
    if (is_critical_text(text)) {
      console.out("[KELP_RUNTIME] Critical error detected in module evaluation: " + text);
      outcome.restart = true;
    }
  }
  co_return outcome;
}

asio::awaitable<Result<json::Value, ServerError>> get_module_namespace(Runtime& runtime, HostModuleLoader& loader,
                                                                      std::size_t id) {
  const std::string key = registration_key(id);
  if (loader.has_registration_key(key)) co_return namespace_json(runtime, id);
  auto evaluated = co_await runtime.evaluate_module(id);
  // An "already evaluated" error counts as success: the key is set and the namespace read. Here a
  // failed namespace read stays an error, with no status object in its place.
  if (!evaluated && !contains(evaluated.error().display(), kAlreadyEvaluated))
    co_return Err(ServerError::js_execution("Failed to evaluate module: " + evaluated.error().display()));
  loader.mark_registration_key(key);
  co_return namespace_json(runtime, id);
}

void add_module_only(HostModuleLoader& loader, const std::string& specifier, const std::string& code) {
  loader.store_module_code(specifier, code);
  // The component id is derived from the specifier, so that load_es_module() can find this module
  // by component id. Nothing is compiled or run yet.
  loader.record_component_specifier(component_id_from_specifier(specifier), specifier);
}

void clear_caches(Runtime& runtime, HostModuleLoader& loader, const std::string& component_id) {
  // Both sides have to be cleared: the loader holds the component's texts and flags, while the
  // runtime holds modules already compiled from them.
  loader.clear_component_caches(component_id);
  runtime.forget_modules([&](std::string_view url) { return HostModuleLoader::is_component_module(component_id, url); });
}

}  // namespace kelp::runtime
