/*
 * Assembles the JavaScript source text that the renderer hands to the runtime; nothing here runs a
 * script. The scripts share state through globalThis, so their order counts: the bootstrap text
 * creates the tables, and the namespace text uses its table without checking that it exists. The
 * import form of the load script leaves its outcome in __kelp_load_results, where the verification
 * script looks for it. The environment and isolation texts install a function on first use and
 * call it on each run, and their load_ forms keep the built text in the renderer's script cache.
 */
#include "rsc/renderer/registration_scripts.h"

#include "rsc/renderer/render_scripts.h"
#include "rsc/renderer/rsc_renderer.h"
#include "rsc/transform/component_hash.h"
#include "util/js_literal.h"
#include "util/json.h"

namespace kelp::rsc {

namespace {

// Call sites paste the result straight into script text and add no quotes of their own, so it has
// to be a complete literal, quotes included.
std::string lit(std::string_view text) { return js_string_literal(text); }

// The body's exceptions reach the caller as the script's failure.
std::string try_wrapped(const std::string& body) {
  // The body must contain its own `return`, since the value of this function is the value of the
  // script. The function is not async, so a body cannot use `await`.
  return "(function() {\n  try {\n" + body + "\n  } catch (error) {\n    throw error;\n  }\n})()";
}

// "Component_" + the id with everything outside [A-Za-z0-9] made "_".
std::string sanitized_component_global(std::string_view id) {
  // For example, "ui/Card-2" becomes "Component_ui_Card_2". The mapping is not reversible: "a-b"
  // and "a_b" both give "Component_a_b".
  std::string out = "Component_";
  for (char c : id) {
    // Explicit ranges keep the test independent of the locale and of whether char is signed. It
    // works on bytes, so a character that takes two bytes in UTF-8 turns into two underscores.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
  }
  return out;
}

// Returns the text stored under `key`, or builds and stores it. On a hit `build` is not called, so
// the key alone decides which text comes back: everything that changes the text has to be
// reflected in the key.
template <class Build>
std::string cached(RscRenderer& renderer, const std::string& key, Build build) {
  if (auto hit = get_cached_script(renderer, key)) return std::move(*hit);
  std::string text = build();
  store_cached_script(renderer, key, text);
  return text;
}

}  // namespace

// An empty list gives []. JSON array text is also a JavaScript array expression, which lets the
// RegisterDependencies form of build_load_script paste it in unquoted.
std::string json_string_array(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(json::String(item));
  return json::to_string(json::Value(std::move(array)));
}

// The __kelp_initialized flag on the global object guards the setup. The first run returns
// initialized: true; a repeat run creates nothing and returns initialized: false with the
// timestamp of the first. A new global object has no flag, so it is set up from the start.
std::string build_bootstrap_script() {
  // `ensure` fills a name only when it holds nothing truthy, so a table that exists already keeps
  // its contents. The two default functions likewise give way to installed ones. The default data
  // function returns its input unchanged; the default permission check answers false for a
  // component without an entry and for any value that is not exactly true, so a stored 1 grants
  // nothing.
  return R"JS((function() {
  if (!globalThis.__kelp_initialized) {
    globalThis.__kelp_initialized = true;
    globalThis.__kelp_init_timestamp = Date.now();
    const ensure = (name, make) => { if (!globalThis[name]) globalThis[name] = make(); };
    ensure("__rsc_functions", () => ({}));
    ensure("__rsc_modules", () => ({}));
    ensure("__rsc_module_dependencies", () => ({}));
    ensure("__rsc_exported_functions", () => ({}));
    ensure("__rsc_component_functions", () => new Map());
    ensure("__rsc_component_server_functions", () => new Map());
    ensure("__rsc_component_data", () => new Map());
    ensure("__rsc_component_namespaces", () => new Map());
    ensure("__RSC_PROMISE_MAP", () => new Map());
    ensure("__component_specific_promises", () => new Map());
    ensure("__component_promise_map", () => new Map());
    ensure("__component_resolved_promises", () => new Map());
    ensure("__module_promises", () => new Map());
    ensure("__resolved_values", () => new Map());
    ensure("__component_permissions", () => new Map());
    ensure("__kelp_manual_register", () => ({}));
    ensure("__component_render_log", () => []);
    if (!globalThis.__sanitizeDataForComponent) {
      globalThis.__sanitizeDataForComponent = function(data, componentId) { return data; };
    }
    if (!globalThis.__checkComponentPermission) {
      globalThis.__checkComponentPermission = function(componentId, permissionType) {
        const entry = globalThis.__component_permissions.get(componentId);
        if (!entry) return false;
        return entry[permissionType] === true;
      };
    }
    return { initialized: true, timestamp: globalThis.__kelp_init_timestamp, source: "init" };
  }
  return { initialized: false, reason: "already_initialized", timestamp: globalThis.__kelp_init_timestamp };
})())JS";
}

// Removes up to three global names and the id's entries in __rsc_modules and __rsc_functions, so
// clearedCount is at most 5. Names that are absent are skipped and not counted. Per-component Maps
// such as __rsc_component_data and the recorded load outcomes are left alone. An exception becomes
// a success: false result instead of a script failure, so the caller has to look at the returned
// object.
std::string build_cache_clear_script(std::string_view component_id) {
  const std::string id = lit(component_id);
  // The names are worked out here and reach the script as finished literals. For the id "ui/Card"
  // the loop visits "ui/Card", "Component_ui_Card" and the registration key.
  return "(function() {\n  const componentId = " + id + ";\n  try {\n    let clearedCount = 0;\n" +
         "    for (const name of [componentId, " + lit(sanitized_component_global(component_id)) + ", " +
         lit(registration_key(component_id)) + "]) {\n" +
         "      if (globalThis[name]) { delete globalThis[name]; clearedCount++; }\n    }\n" +
         "    for (const table of [globalThis.__rsc_modules, globalThis.__rsc_functions]) {\n"
         "      if (table && table[componentId]) { delete table[componentId]; clearedCount++; }\n    }\n"
         "    return { success: true, clearedCount: clearedCount, componentId: componentId };\n"
         "  } catch (e) {\n"
         "    return { success: false, error: e && e.message, componentId: componentId };\n  }\n})()";
}

// An existing namespace Map is kept with its contents, so running this again for the same id
// changes nothing. Without the table from the bootstrap script, the `has` call throws and the
// script fails.
std::string build_namespace_script(std::string_view component_id) {
  const std::string id = lit(component_id);
  return "(function() {\n  const componentId = " + id + ";\n" +
         "  if (!globalThis.__rsc_component_namespaces.has(componentId)) {\n"
         "    globalThis.__rsc_component_namespaces.set(componentId, new Map());\n  }\n"
         "  return { componentId: componentId, hasNamespace: globalThis.__rsc_component_namespaces.has(componentId) };\n"
         "})()";
}

// Marks the id as the one being rendered, and swaps its entry in __component_promise_map for an
// empty Map so that promises from an earlier render are not found there. An id without an entry
// does not get one.
std::string build_current_component_script(std::string_view component_id) {
  const std::string id = lit(component_id);
  return "(function() {\n  const componentId = " + id + ";\n" +
         "  globalThis.__current_rendering_component = componentId;\n"
         "  if (globalThis.__component_promise_map && globalThis.__component_promise_map.has(componentId)) {\n"
         "    globalThis.__component_promise_map.set(componentId, new Map());\n  }\n  return true;\n})()";
}

// The meaning of `text` depends on `kind`: a specifier is quoted below, while a dependency list is
// pasted in as code and so must already be a valid array expression.
std::string build_load_script(std::string_view component_id, LoadScriptKind kind, std::string text) {
  const std::string id = lit(component_id);
  if (kind == LoadScriptKind::ImportModule) {
    // The old outcome is deleted before the import starts; otherwise a verification made while the
    // import is pending would read the result of an earlier load. RscModuleManager.register is
    // preferred, then registerModule, and having neither is thrown inside the try so that it is
    // recorded like a failed import. The outcome is stored before the promise resolves, so whoever
    // awaits the promise can verify at once. `exports` stays undefined when registration returns
    // nothing.
    return "new Promise(function(resolve) {\n  (async function() {\n    const componentId = " + id + ";\n" +
           "    const results = globalThis.__kelp_load_results || (globalThis.__kelp_load_results = new Map());\n"
           "    results.delete(componentId);\n    let outcome;\n    try {\n"
           "      const module = await import(" + lit(text) + ");\n"
           "      let registration;\n"
           "      if (globalThis.RscModuleManager && typeof globalThis.RscModuleManager.register === 'function') {\n"
           "        registration = globalThis.RscModuleManager.register(module, componentId);\n"
           "      } else if (typeof globalThis.registerModule === 'function') {\n"
           "        registration = globalThis.registerModule(module, componentId);\n"
           "      } else {\n"
           "        throw new Error('Module registration not available - RSC modules extension may not be loaded');\n"
           "      }\n"
           "      outcome = { success: true, module: componentId, exports: registration && registration.exportCount };\n"
           "    } catch (e) {\n"
           "      outcome = { success: false, error: 'Failed to load module ' + componentId + ': ' + "
           "((e && e.message) || String(e)) };\n"
           "    }\n    results.set(componentId, outcome);\n    resolve(outcome);\n  })();\n})";
  }
  // Each specifier is cut to its last segment without extension: './lib/format.ts' becomes
  // 'format'. An existing modules.format is kept; otherwise lib_format, utils_format or
  // helpers_format is aliased to it, and failing those a Proxy stands in. The Proxy looks a
  // function up when the property is read, so one registered later is still found: manager first,
  // then getServerFunction, then __rsc_functions by plain name, then as 'format_' plus the name. A
  // missing function throws when it is called, not when it is read.
  return "(async function() {\n  const componentId = " + id + ";\n  const dependencies = " + text + ";\n" +
         R"JS(  try {
    globalThis.__rsc_module_dependencies = globalThis.__rsc_module_dependencies || {};
    globalThis.__rsc_module_dependencies[componentId] = dependencies;
    const modules = globalThis.__rsc_modules || (globalThis.__rsc_modules = {});
    for (const dependency of dependencies) {
      const name = dependency.split('/').pop().replace(/\.\w+$/, '');
      const found = modules[name] || modules['lib_' + name] || modules['utils_' + name] || modules['helpers_' + name];
      if (modules[name]) continue;
      modules[name] = found || new Proxy({}, {
        get(target, prop) {
          const manager = globalThis.RscModuleManager;
          const viaManager = manager && typeof manager.getFunction === 'function' ? manager.getFunction(prop) : undefined;
          const viaGlobal = typeof globalThis.getServerFunction === 'function' ? globalThis.getServerFunction(prop) : undefined;
          const functions = globalThis.__rsc_functions || {};
          return viaManager || viaGlobal || functions[prop] || functions[name + '_' + String(prop)] ||
            function() { throw new Error('Function ' + String(prop) + ' not available in module ' + name); };
        }
      });
    }
    return { success: true, component: componentId, dependencies: dependencies.length };
  } catch (e) {
    return { success: false, error: e && e.message };
  }
})())JS";
}

// Only reads global state, so it can be repeated. It calls __kelp_intrinsics without a check, so
// those must be installed first or the script throws.
std::string build_verify_script(std::string_view component_id, std::string_view hashed_name) {
  // Any one of three places is enough: __rsc_modules, a global function under the id, or one under
  // the hashed name. A recorded failed load is tested last and overrides them all, because a
  // registration left from an earlier load could still be reachable. An id with no recorded load
  // is judged by reachability alone. `details` only serves diagnosis; its list of globals is cut
  // to ten functions whose names start with a capital.
  const std::string body = "    const componentId = " + lit(component_id) + ";\n    const hashedName = " +
                           lit(hashed_name) + ";\n" + R"JS(    const details = {
      availableGlobals: [], componentName: componentId, hashedName: hashedName,
      foundInRegistry: false, foundAsGlobal: false, foundAsHashedGlobal: false, registryContents: []
    };
    const I = globalThis.__kelp_intrinsics;
    let registered = false;
    if (globalThis.__rsc_modules) {
      details.registryContents = I.keys(globalThis.__rsc_modules);
      if (globalThis.__rsc_modules[componentId]) { registered = true; details.foundInRegistry = true; }
    }
    if (typeof globalThis[componentId] === 'function') { registered = true; details.foundAsGlobal = true; }
    if (typeof globalThis[hashedName] === 'function') { registered = true; details.foundAsHashedGlobal = true; }
    details.availableGlobals = I.slice(
      I.filter(I.keys(globalThis), (key) => /^[A-Z]/.test(key) && typeof globalThis[key] === 'function'), 0, 10);
    const load = globalThis.__kelp_load_results && globalThis.__kelp_load_results.get(componentId);
    if (load && load.success === false) return { success: false, error: String(load.error), details: details };
    return { success: registered, details: details };)JS";
  return try_wrapped(body);
}

// The preparation statements stand outside the installed function, so they run with every script.
// A component's data record is created once and then kept, while its permission entry is rewritten
// on each run. With that entry the default permission check answers true for
// 'canAccessCalculations' but false for 'componentType', whose value is a string.
std::string build_environment_script(std::string_view component_id) {
  // The render about to run gets a fresh nonce (its extract reads only a
  // record stamped with it) and finds the render function installed.
  // Its work is a function installed once per runtime instance, as with
  // the isolation script.
  const std::string body = "    " + std::string(render_preparation_statements()) + "\n    const componentId = " +
                           lit(component_id) + ";\n" + R"JS(    if (typeof globalThis.__kelp_prepare_environment !== 'function') {
      globalThis.__kelp_prepare_environment = function(componentId) {
        globalThis.__current_rendering_component = componentId;
        if (globalThis.__rsc_component_data && !globalThis.__rsc_component_data.has(componentId)) {
          globalThis.__rsc_component_data.set(componentId, {
            promises: new Map(), values: new Map(), renderTime: Date.now(), isolated: true
          });
        }
        if (globalThis.__component_permissions) {
          globalThis.__component_permissions.set(componentId, {
            canAccessCalculations: true,
            componentType: componentId.includes('TestComponent') ? 'test' : 'generic'
          });
        }
        return { componentId: componentId, environmentSetup: true, timestamp: Date.now(), source: 'component_specific_setup' };
      };
    }
    return globalThis.__kelp_prepare_environment(componentId);)JS";
  // The setup record is returned directly here, whereas the isolation script is async and yields a
  // promise for its record.
  return try_wrapped(body);
}

// Each run gives the component an empty result Map, then scans the global object's keys for values
// with a `then` function, skipping getters that throw. Those go into __module_promises, and their
// values into __resolved_values once they settle; rejections are swallowed there. registerResult
// files a result under the promise, its text and the called name, so "getUser(1)" is also found as
// "getUser". cleanup empties the component's Maps but leaves them in place. A failure of the scan
// comes back as initialized: false.
std::string build_isolation_script(std::string_view component_id) {
  // The work is a function installed once per runtime instance: run on every
  // render it keeps its type feedback and gets optimised, where code of the
  // script itself starts cold each time (the global scan would run slowly).
  return "(async function initializeComponentIsolation() {\n  const componentId = " + lit(component_id) + ";\n" +
         R"JS(  if (typeof globalThis.__kelp_isolate_component !== 'function') {
    const registerResult = function(component, promise, result) {
      if (!globalThis.__component_resolved_promises.has(component)) {
        globalThis.__component_resolved_promises.set(component, new Map());
      }
      const map = globalThis.__component_resolved_promises.get(component);
      map.set(promise, result);
      const text = String(promise);
      map.set(text, result);
      const call = /(\w+)\s*\(/.exec(text);
      if (call) map.set(call[1], result);
      return true;
    };
    const isolateData = function(id) {
      if (!globalThis.__rsc_component_data) globalThis.__rsc_component_data = new Map();
      if (!globalThis.__rsc_component_data.has(id)) {
        globalThis.__rsc_component_data.set(id, { promises: new Map(), values: new Map(), renderTime: Date.now(), isolated: true });
      }
      return globalThis.__rsc_component_data.get(id);
    };
    const cleanup = function(id) {
      const resolved = globalThis.__component_resolved_promises.get(id);
      if (resolved) resolved.clear();
      const data = globalThis.__rsc_component_data && globalThis.__rsc_component_data.get(id);
      if (data) { data.promises.clear(); data.values.clear(); }
      return true;
    };
    const remember = (key, value) => {
      globalThis.__module_promises.set(key, value);
      const I = globalThis.__kelp_intrinsics;
      I.then(I.resolve(value), (settled) => globalThis.__resolved_values.set(key, settled), () => {});
    };
    // The platform's storage objects answer strings for names they lack, so
    // their `then` is no function, and asking would query the store.
    const readsOnlyStoredItem = globalThis[Symbol.for('Kelp.readsOnlyStoredItem')];
    const storedItemOnly = typeof readsOnlyStoredItem === 'function' ? readsOnlyStoredItem : () => false;
    globalThis.__kelp_isolate_component = function(componentId) {
      try {
        if (!globalThis.__component_resolved_promises) globalThis.__component_resolved_promises = new Map();
        if (!globalThis.__module_promises) globalThis.__module_promises = new Map();
        if (!globalThis.__resolved_values) globalThis.__resolved_values = new Map();
        globalThis.__component_resolved_promises.set(componentId, new Map());
        globalThis.__register_component_result = registerResult;
        let found = 0;
        const keys = globalThis.__kelp_intrinsics.keys(globalThis);
        for (let i = 0; i < keys.length; i++) {
          const key = keys[i];
          let value;
          try { value = globalThis[key]; } catch (e) { continue; }
          if (value && !storedItemOnly(value, 'then') && typeof value.then === 'function') {
            remember(key, value);
            found++;
          }
        }
        globalThis.__isolateComponentData = isolateData;
        globalThis.__cleanupComponentIsolation = cleanup;
        return { initialized: true, foundPromises: found > 0, componentId: componentId, timestamp: Date.now() };
      } catch (error) {
        return { initialized: false, error: String(error), timestamp: Date.now() };
      }
    };
  }
  return globalThis.__kelp_isolate_component(componentId);
})())JS";
}

// The id is written into the text, so `cache_key` has to differ for each component. It must also
// differ from the key passed to load_isolation_script for the same id, as both use one cache.
std::string load_environment_script(RscRenderer& renderer, const std::string& cache_key, std::string_view component_id) {
  return cached(renderer, cache_key, [&] { return build_environment_script(component_id); });
}

// The cached text stays usable in a new runtime instance, because the script itself tests whether
// its function is installed and installs it when it is not.
std::string load_isolation_script(RscRenderer& renderer, const std::string& cache_key, std::string_view component_id) {
  return cached(renderer, cache_key, [&] { return build_isolation_script(component_id); });
}

}  // namespace kelp::rsc
