// From posted source to a component loaded and verified in the runtime.
#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

#include "rsc/renderer/component_loading.h"
#include "rsc/renderer/registration_scripts.h"
#include "rsc/renderer/relative_dependencies.h"
#include "rsc/transform/component_hash.h"
#include "rsc/transform/component_transform.h"
#include "rsc/transform/dependencies.h"
#include "util/json.h"
#include "util/log.h"

namespace kelp::rsc {

namespace {

using runtime::execute_script_with_timeout;

// Read from the environment on each call and separate from renderer.production; an unset variable
// counts as not production.
bool production_environment() {
  const char* value = std::getenv("NODE_ENV");
  return value != nullptr && std::string_view(value) == "production";
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge version
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Called with the registry's mutex held.
std::string versioned_specifier(RegistryCell& cell, std::string_view id) {
  // Versions strictly increase even when the clock stands still or goes back: with the last
  // version 1000 and the clock at 1000 the next is 1001, and at 990 after that it is 1002. No two
  // calls on one cell give the same specifier, so the loader sees each one as a new module.
  cell.last_module_version = std::max(now_ms(), cell.last_module_version + 1);
  return component_specifier(id) + "?v=" + std::to_string(cell.last_module_version);
}

// For scripts run for their effect: the value is dropped and only success or the error comes back.
RendererOp<void> run(RscRenderer& renderer, std::string name, std::string script) {
  auto out = co_await execute_script_with_timeout(renderer.runtime, std::move(name), std::move(script));
  if (!out) co_return Err(std::move(out).error());
  co_return Ok{};
}

// Specifiers of the linked imports, as the importing module must name them.
std::map<std::string, std::string> import_rewrites(RscRenderer& renderer, const ComponentOrigin& origin) {
  std::map<std::string, std::string> out;
  std::lock_guard lock(renderer.registry->mutex);
  for (const auto& [specifier, id] : origin.import_targets) {
    const auto* record = renderer.registry->registry.find_component_record(id);
    // A pending specifier wins over the registered one, since it names the module that is about to
    // be added. An import with neither is left out of the map and so gets no rewrite.
    if (auto pending = origin.pending_specifiers.find(id); pending != origin.pending_specifiers.end())
      out[specifier] = pending->second;
    else if (record && !record->module_specifier.empty())
      out[specifier] = record->module_specifier;
  }
  return out;
}

// The runtime's globals as they are now (the renderer layer installs some
// only when first used); names of registered components are theirs, not
// the runtime's.
RendererOp<std::vector<std::string>> runtime_globals(RscRenderer& renderer) {
  auto names = co_await execute_script_with_timeout(renderer.runtime, "runtime_globals.js",
                                                    "Object.getOwnPropertyNames(globalThis)");
  if (!names) co_return Err(std::move(names).error());
  std::vector<std::string> out;
  std::lock_guard lock(renderer.registry->mutex);
  // A result that is not an array gives an empty list, not an error. Without the two name filters,
  // registering a component again would find its own global in the list that check_component_id
  // gets.
  if (const auto* list = names->if_array())
    for (const auto& name : *list)
      if (name.is_string() && !renderer.registry->registry.has_component_record(std::string_view(name.get_string())) &&
          !std::string_view(name.get_string()).starts_with("Component_"))
        out.emplace_back(name.get_string());
  // Kept so that transform can read the list through known_runtime_globals without running another
  // script. Until this has run once, that function returns an empty list.
  renderer.registry->runtime_globals = out;
  co_return out;
}

std::vector<std::string> known_runtime_globals(RscRenderer& renderer) {
  std::lock_guard lock(renderer.registry->mutex);
  return renderer.registry->runtime_globals.value_or(std::vector<std::string>{});
}

// Gathers what the transform needs from the registry, then picks the wrapper for plain modules or
// the component transform by module_only. Both helpers take the registry's mutex themselves, so it
// is called without holding it.
TransformOp transform(RscRenderer& renderer, std::string_view id, std::string_view source,
                      const ComponentOrigin& origin) {
  TransformOptions options;
  options.runtime_globals = known_runtime_globals(renderer);
  // Without a file, the id's own extension says whether the text has JSX.
  options.file_name = origin.file_name ? *origin.file_name : std::string(id);
  options.import_rewrites = import_rewrites(renderer, origin);
  return origin.module_only ? wrap_non_jsx_module(std::string(source), std::string(id), std::move(options))
                            : transform_component_source(std::string(source), std::string(id), std::move(options));
}

// Ids of the linked imports in import order, each once.
std::vector<std::string> dependency_ids(const std::vector<std::string>& specifiers,
                                        const std::map<std::string, std::string>& targets) {
  // With specifiers "./a", "react", "./a.js" and targets mapping both "./a" and "./a.js" to "a",
  // the result is just "a": "react" has no target and the second "a" is already in seen.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& specifier : specifiers)
    if (auto it = targets.find(specifier); it != targets.end() && seen.insert(it->second).second)
      out.push_back(it->second);
  return out;
}

// Adds the module under the record's versioned specifier and notes which
// runtime instance's loader has it.
RendererOp<void> add_versioned_module(RscRenderer& renderer, const std::string& id, std::string specifier,
                                      std::string code) {
  auto added = co_await runtime::add_module_with_timeout(renderer.runtime, specifier, std::move(code));
  if (!added) co_return Err(std::move(added).error());
  const auto generation = renderer.runtime.current_generation();
  std::lock_guard lock(renderer.registry->mutex);
  // The record is looked up again because it may have been removed or given a newer specifier
  // while the module was being added. Noting the generation then would claim that the newer module
  // is in the loader when it is not.
  if (auto* record = renderer.registry->registry.get_component_record_mut(id);
      record && record->module_specifier == specifier)
    record->module_generation = generation;
  co_return Ok{};
}

// Adds the component's id to the error text; the work and the generation note are done by
// add_versioned_module.
RendererOp<void> add_module(RscRenderer& renderer, const std::string& id, std::string specifier, std::string code) {
  auto added = co_await add_versioned_module(renderer, id, std::move(specifier), std::move(code));
  if (!added)
    co_return Err(ServerError::js_execution("Failed to add self-registering module for component '" + id +
                                            "' to loader: " + added.error().display()));
  co_return Ok{};
}

RendererOp<void> register_exports(RscRenderer& renderer, const std::string& id,
                                  const std::vector<std::string>& specifiers) {
  co_return co_await run(renderer, "register_exports_" + id + ".js",
                         build_load_script(id, LoadScriptKind::RegisterDependencies, json_string_array(specifiers)));
}

// Components importing a re-registered one get modules importing its new
// module, so none of them keeps running the old code.
RendererOp<void> relink_dependents(RscRenderer& renderer, const std::string& id) {
  struct Relink {
    std::string id, source;
    ComponentOrigin origin;
    std::string module_specifier;
  };
  // Everything the second loop needs is copied out under the lock, since that loop suspends and
  // its helpers lock the mutex again.
  std::vector<Relink> relinks;
  {
    std::lock_guard lock(renderer.registry->mutex);
    auto& registry = renderer.registry->registry;
    // If A imports B and B imports C, registering C again gives both B and A new specifiers here,
    // say v=11 and v=12. When A is transformed below, import_rewrites already finds v=11 for B.
    for (const auto& parent : registry.transitive_dependents(id)) {
      auto* record = registry.get_component_record_mut(parent);
      if (!record) continue;
      // Every new specifier is chosen before any text is made, so each
      // parent names its dependencies' new modules whatever the order.
      record->module_specifier = versioned_specifier(*renderer.registry, parent);
      // Makes load_unloaded_components pick the parent up again. A parent marked failed stays
      // failed, because load_failed is not touched here.
      record->is_loaded = false;
      ComponentOrigin origin;
      origin.file_name = record->file_name;
      origin.import_targets = record->import_targets;
      origin.module_only = record->module_only;
      relinks.push_back({parent, record->source, std::move(origin), record->module_specifier});
    }
  }
  for (auto& r : relinks) {
    auto code = co_await transform(renderer, r.id, r.source, r.origin);
    if (!code) co_return Err(std::move(code).error());
    {
      std::lock_guard lock(renderer.registry->mutex);
      // The code is copied into the record before it is moved into the loader below. The record is
      // fetched anew because it may have gone during the transform.
      if (auto* record = renderer.registry->registry.get_component_record_mut(r.id)) record->transformed_code = code.value();
    }
    if (auto ok = co_await add_module(renderer, r.id, r.module_specifier, std::move(code).value()); !ok) co_return ok;
  }
  co_return Ok{};
}

// Removes what is known of the component in order: its cached scripts, its record, the runtime's
// caches and last its traces in the JavaScript globals. When one of the runtime steps fails, the
// record is already gone.
RendererOp<void> clear_component_registration(RscRenderer& renderer, const std::string& id) {
  invalidate_component_scripts(renderer, id);
  {
    std::lock_guard lock(renderer.registry->mutex);
    renderer.registry->registry.remove_component_record(id);
  }
  if (auto cleared = co_await runtime::clear_caches_with_timeout(renderer.runtime, id); !cleared)
    co_return Err(std::move(cleared).error());
  co_return co_await run(renderer, "force_v8_cache_clear_" + id + ".js", build_cache_clear_script(id));
}

// Marks the component failed when its load stopped the runtime instance:
// the load ran out the handle's time, or the instance that started it was
// replaced meanwhile (a module that loops or exhausts the heap at top level).
// Loading it again would only stop the next instance too.
bool note_stopped_load(RscRenderer& renderer, const std::string& id, std::uint64_t generation,
                       const ServerError& error) {
  // A plain failure, such as an exception at top level with the generation unchanged, returns
  // false and leaves the component eligible for later passes. With generation 4 at the start and 5
  // now, the component is marked failed whatever the error's kind.
  if (error.kind() != ServerError::Kind::Timeout && renderer.runtime.current_generation() == generation) return false;
  log::error(kRendererLog, "[RSC] Component '{}' stopped the runtime while loading; it is not loaded again until "
             "registered again: {}", id, error.display());
  std::lock_guard lock(renderer.registry->mutex);
  renderer.registry->registry.mark_component_failed(id);
  return true;
}

// `generation`: the instance the component's module was added to.
RendererOp<void> import_and_verify(RscRenderer& renderer, const std::string& id, const std::string& specifier,
                                   std::uint64_t generation) {
  // Importing runs the module's top level, and the verify script then checks that the component
  // registered itself. The component is marked loaded after both succeed.
  auto loaded = co_await execute_script_with_timeout(renderer.runtime, "load_" + id + ".js",
                                                     build_load_script(id, LoadScriptKind::ImportModule, specifier));
  if (!loaded) {
    // Gets the error as the runtime returned it. The wrapped one below is a script error and would
    // no longer show a timeout.
    note_stopped_load(renderer, id, generation, loaded.error());
    co_return Err(ServerError::js_execution("Failed to load self-registering module for component '" + id +
                                            "': " + loaded.error().display()));
  }
  if (auto ok = co_await verify_component(renderer, id, build_verify_script(id, registration_key(id))); !ok) {
    note_stopped_load(renderer, id, generation, ok.error());
    co_return ok;
  }
  std::lock_guard lock(renderer.registry->mutex);
  // The mark is left out, so the record stays unloaded and a later pass takes it up again.
  if (renderer.runtime.current_generation() != generation) co_return Ok{};  // lost with its instance
  renderer.registry->registry.mark_component_loaded(id, generation);
  co_return Ok{};
}

// Loads held by an earlier runtime instance are gone with it.
bool forget_lost_loads(RscRenderer& renderer) {
  const auto generation = renderer.runtime.current_generation();
  std::lock_guard lock(renderer.registry->mutex);
  // True when at least one record lost its loaded mark. A replaced instance that held no loaded
  // component gives false, as there is nothing to load again.
  if (!renderer.registry->registry.forget_loads_before(generation)) return false;
  log::info(kRendererLog, "Runtime instance was replaced; loading components again");
  return true;
}

// The id and every registered component it imports, directly or not.
std::set<std::string> with_dependencies(RscRenderer& renderer, const std::string& id) {
  // The result set doubles as the visited set, so import cycles end. An id without a record stays
  // in the set but leads no further.
  std::set<std::string> out{id};
  std::vector<std::string> stack{id};
  std::lock_guard lock(renderer.registry->mutex);
  while (!stack.empty()) {
    const auto* record = renderer.registry->registry.find_component_record(stack.back());
    stack.pop_back();
    if (!record) continue;
    for (const auto& dependency : record->dependencies)
      if (out.insert(dependency).second) stack.push_back(dependency);
  }
  return out;
}

}  // namespace

// Takes the mutex that versioned_specifier expects to be held, so callers must not hold it
// already.
std::string next_module_specifier(RscRenderer& renderer, std::string_view component_id) {
  std::lock_guard lock(renderer.registry->mutex);
  return versioned_specifier(*renderer.registry, component_id);
}

RendererOp<void> add_component_module(RscRenderer& renderer, std::string id, std::string source,
                                      ComponentOrigin origin) {
  // The transform comes before any change to the registry: source that does not transform leaves
  // the existing record as it was.
  auto code = co_await transform(renderer, id, source, origin);
  if (!code) co_return Err(std::move(code).error());
  auto specifiers = extract_dependencies(source);
  // A caller that had to name the module beforehand passes its specifier in the origin; otherwise
  // a new version is drawn here.
  const std::string specifier = origin.module_specifier ? *origin.module_specifier : next_module_specifier(renderer, id);
  {
    // The record must be in place before add_module runs, because add_versioned_module notes the
    // generation on a record that carries this same specifier.
    ComponentRecord record;
    record.id = id;
    record.source = source;
    record.transformed_code = code.value();
    // Holds the ids of linked components only, while import_specifiers keeps what
    // extract_dependencies found in the source, including imports with no target.
    record.dependencies = dependency_ids(specifiers, origin.import_targets);
    record.import_specifiers = specifiers;
    record.import_targets = origin.import_targets;
    record.file_name = origin.file_name;
    record.module_only = origin.module_only;
    record.module_specifier = specifier;
    std::lock_guard lock(renderer.registry->mutex);
    renderer.registry->registry.register_component_record(std::move(record));
  }
  if (auto ok = co_await add_module(renderer, id, specifier, std::move(code).value()); !ok) co_return ok;
  co_return co_await register_exports(renderer, id, specifiers);
}

// Registers in a fixed order: id check, clearing, globals and namespace, dependencies, the
// component's own module, its importers, then the loads. A load failure in the component or its
// dependencies is returned; one in an unrelated component is logged by load_unloaded_components.
RendererOp<void> register_component(RscRenderer& renderer, std::string id, std::string source,
                                    std::optional<std::filesystem::path> source_file) {
  // Refused before the clearing step, which deletes the global named by the id.
  auto globals = co_await runtime_globals(renderer);
  if (!globals) co_return Err(std::move(globals).error());
  if (auto ok = check_component_id(id, globals.value()); !ok) co_return ok;
  // In production the old record stays until register_component_record replaces it, so a
  // registration that fails early leaves the old one in place.
  if (!production_environment())
    if (auto ok = co_await clear_component_registration(renderer, id); !ok) co_return ok;
  if (auto ok = co_await run(renderer, "ensure_global_registries.js", build_bootstrap_script()); !ok) co_return ok;
  if (auto ok = co_await run(renderer, "create_namespace_" + id + ".js", build_namespace_script(id)); !ok)
    co_return ok;

  ComponentOrigin origin;
  std::optional<std::filesystem::path> source_directory;
  if (source_file) {
    origin.file_name = source_file->filename().string();
    source_directory = source_file->parent_path();
  }
  // Dependencies go first because the component's own text is made with their module specifiers.
  // One that fails is logged and gets no import target, so its import is not rewritten and it does
  // not count among the record's dependencies. An empty result links nothing either.
  for (const auto& dependency : extract_dependencies(source)) {
    auto linked = co_await register_relative_dependency(renderer, dependency, source_directory);
    if (!linked) {
      log::error(kRendererLog, "[RSC] Warning: Failed to register dependency '{}' for component '{}': {}", dependency,
                 id, linked.error().display());
      continue;
    }
    if (linked.value()) origin.import_targets[dependency] = *linked.value();
  }
  if (auto ok = co_await add_component_module(renderer, id, std::move(source), std::move(origin)); !ok) co_return ok;
  // Must follow add_component_module: the importers' new text takes this component's new specifier
  // from its record.
  if (auto ok = co_await relink_dependents(renderer, id); !ok) co_return ok;
  co_return co_await load_unloaded_components(renderer, with_dependencies(renderer, id));
}

// One pass over the unloaded components. A component that stops the runtime
// while loading is marked failed; then the others are loaded again in the
// new instance, without it.
RendererOp<void> load_unloaded_components(RscRenderer& renderer, std::optional<std::set<std::string>> required) {
  // With no set in `required`, any load failure is returned; with an empty set, none is, and each
  // is logged instead. The loop repeats only after a component was marked failed, and
  // component_load_order leaves that one and its importers out, so the passes run out.
  std::optional<ServerError> first_failure;
  for (bool again = false;; again = true) {
    // After a stopped load, a script served by the new instance first, so
    // that the loads it lost are seen.
    if (again)
      if (auto ok = co_await run(renderer, "init_global_registries.js", build_bootstrap_script()); !ok) co_return ok;
    forget_lost_loads(renderer);
    std::vector<std::string> order;
    {
      std::lock_guard lock(renderer.registry->mutex);
      order = renderer.registry->registry.component_load_order();
    }
    // A failure kept from an earlier pass is still returned after this break.
    if (order.empty()) break;
    // Served by the instance that runs now, so the generation read after it
    // is the one the modules below go to.
    if (auto ok = co_await run(renderer, "init_global_registries.js", build_bootstrap_script()); !ok) co_return ok;
    const auto generation = renderer.runtime.current_generation();

    // Modules are added for the whole order before the first import, because evaluating one needs
    // its dependencies in the loader. Each round appends one specifier or returns, so
    // specifiers[i] belongs to order[i].
    std::vector<std::string> specifiers;
    for (const auto& id : order) {
      if (auto ok = co_await run(renderer, "isolation_" + id + ".js", build_current_component_script(id)); !ok)
        co_return ok;
      std::string code, specifier;
      std::vector<std::string> imports;
      bool in_loader = false;
      {
        std::lock_guard lock(renderer.registry->mutex);
        const auto* record = renderer.registry->registry.get_component_record(id);
        // The order was copied earlier and the scripts above suspend, so the record may have been
        // removed since.
        if (!record) co_return Err(ServerError::not_found("Component not found: " + id));
        code = record->transformed_code;
        imports = record->import_specifiers;
        specifier = record->module_specifier;
        in_loader = record->module_generation == generation;
      }
      // A restarted runtime has a new loader: the versioned module its
      // dependents import must be there again.
      if (!specifier.empty() && !in_loader)
        if (auto ok = co_await add_versioned_module(renderer, id, specifier, code); !ok) co_return ok;
      // A record without a versioned specifier is imported by its plain one. The code is added
      // under the plain specifier in either case, and is moved there because this is its last use.
      if (specifier.empty()) specifier = component_specifier(id);
      if (auto ok = co_await runtime::add_module_with_timeout(renderer.runtime, component_specifier(id),
                                                              std::move(code));
          !ok)
        co_return ok;
      if (auto ok = co_await register_exports(renderer, id, imports); !ok) co_return ok;
      specifiers.push_back(std::move(specifier));
    }
    // One component that does not load must not keep the others out: each is
    // tried, and only the failures of the components the caller needs count.
    bool stopped = false;
    // Stops at the first component marked failed, since the modules added above went with the old
    // instance and further imports would not find them.
    for (std::size_t i = 0; i < order.size() && !stopped; ++i) {
      auto ok = co_await import_and_verify(renderer, order[i], specifiers[i], generation);
      if (ok) continue;
      {
        std::lock_guard lock(renderer.registry->mutex);
        stopped = renderer.registry->registry.is_component_failed(order[i]);
      }
      // The first failure is the one returned. As dependencies come earlier in the order, it is
      // normally that of the dependency and not of its importer.
      if (!required || required->contains(order[i])) {
        if (!first_failure) first_failure = std::move(ok).error();
      } else {
        log::error(kRendererLog, "[RSC] Failed to load component '{}': {}", order[i], ok.error().display());
      }
    }
    if (!stopped) break;
  }
  if (first_failure) co_return Err(std::move(*first_failure));
  co_return Ok{};
}

// Loads one registered component under a new version. The bootstrap script runs first so that a
// replaced instance is noticed by forget_lost_loads before the loaded mark is trusted.
RendererOp<void> load_component(RscRenderer& renderer, std::string id) {
  if (auto ok = co_await run(renderer, "init_global_registries.js", build_bootstrap_script()); !ok) co_return ok;
  // After a restart its dependencies' modules are gone too: load them all.
  if (forget_lost_loads(renderer))
    if (auto ok = co_await load_unloaded_components(renderer, with_dependencies(renderer, id)); !ok) co_return ok;
  std::string code;
  std::vector<std::string> imports;
  {
    std::lock_guard lock(renderer.registry->mutex);
    auto& registry = renderer.registry->registry;
    // The reload above may have loaded this component already. A failed one is refused here
    // without touching the runtime.
    if (registry.is_component_loaded(id)) co_return Ok{};
    const auto* record = registry.get_component_record(id);
    if (!record) co_return Err(ServerError::not_found("Component not registered: " + id));
    if (record->load_failed)
      co_return Err(ServerError::js_execution("Component '" + id +
                                              "' stopped the runtime while loading; register it again"));
    code = record->transformed_code;
    imports = record->import_specifiers;
  }
  if (auto ok = co_await run(renderer, "isolation_" + id + ".js", build_current_component_script(id)); !ok)
    co_return ok;
  const auto generation = renderer.runtime.current_generation();
  // A specifier that was imported before would yield the module already evaluated, so the load
  // takes a new version.
  const std::string specifier = next_module_specifier(renderer, id);
  {
    std::lock_guard lock(renderer.registry->mutex);
    // Stored before the module is added, because add_versioned_module notes the generation only if
    // the record names this specifier.
    if (auto* record = renderer.registry->registry.get_component_record_mut(id)) record->module_specifier = specifier;
  }
  if (auto ok = co_await add_versioned_module(renderer, id, specifier, std::move(code)); !ok) co_return ok;
  if (auto ok = co_await register_exports(renderer, id, imports); !ok) co_return ok;
  auto loaded = co_await execute_script_with_timeout(renderer.runtime, "load_" + id + ".js",
                                                     build_load_script(id, LoadScriptKind::ImportModule, specifier));
  if (!loaded) {
    note_stopped_load(renderer, id, generation, loaded.error());
    co_return Err(std::move(loaded).error());
  }
  if (auto ok = co_await verify_component(renderer, id, build_verify_script(id, registration_key(id))); !ok) {
    note_stopped_load(renderer, id, generation, ok.error());
    co_return ok;
  }
  std::lock_guard lock(renderer.registry->mutex);
  // If the instance was replaced meanwhile, the stored generation no longer matches the current
  // one and the next forget_lost_loads clears the mark.
  renderer.registry->registry.mark_component_loaded(id, generation);
  co_return Ok{};
}

RendererOp<void> reload_after_restart(RscRenderer& renderer) {
  if (!forget_lost_loads(renderer)) co_return Ok{};
  // The empty set means that components which do not load are logged and do not fail the call.
  co_return co_await load_unloaded_components(renderer, std::set<std::string>{});
}

RendererOp<void> verify_component(RscRenderer& renderer, std::string id, std::string script) {
  auto out = co_await execute_script_with_timeout(renderer.runtime, "verify_" + id + ".js", std::move(script));
  if (!out)
    co_return Err(ServerError::js_execution("Verification script execution failed for '" + id +
                                            "': " + out.error().display()));
  const auto* object = out.value().if_object();
  // Anything but an object whose success is the boolean true counts as a failure, including a
  // missing or non-boolean field.
  if (object)
    if (const auto* success = object->if_contains("success"); success && success->is_bool() && success->get_bool())
      co_return Ok{};
  std::string message = "No error details available";
  if (object) {
    const auto* details = object->if_contains("details");
    const auto* error = object->if_contains("error");
    // Text in details comes first, then text in error, then details of another type as JSON. With
    // details {"a":1} and error "x" the message is "x".
    if (details && details->is_string()) message = std::string(details->get_string());
    else if (error && error->is_string()) message = std::string(error->get_string());
    else if (details && !details->is_null()) message = json::to_string(*details);
  }
  co_return Err(ServerError::js_execution("Component verification failed for '" + id + "': " + message));
}

}  // namespace kelp::rsc
