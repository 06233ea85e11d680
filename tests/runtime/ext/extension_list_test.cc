// The full extension list: order, dependencies, the snapshot rule, the core
// refusing a misordered list, and instances of the list serving requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "runtime/host/host_test_support.h"
#include "runtime/ext/extension_list/extension_list.h"
#include "runtime/ext/web_runtime_support.h"
#include "runtime/host/host_extensions.h"
#include "runtime/host/lazy_runtime.h"
#include "runtime/host/runtime_handle.h"
#include "runtime/ext/streaming/streaming_extension.h"

namespace kelp::runtime::testing {
namespace {

// The complete expected order, 61 names. Tests compare against it as a whole, so adding, dropping
// or moving an extension means editing this table as well. An entry may depend only on names that
// stand before it.
const std::vector<std::string> kOrder = {
    "kelp", "init_promise_manager", "init_rsc_modules", "init_server_functions", "init_react", "init_rsc_renderer",
    "kelp_webidl", "DEFAULT", "kelp_console", "init_console", "kelp_url", "init_url", "kelp_web", "kelp_telemetry",
    "kelp_net", "kelp_fetch", "kelp_tls", "init_web", "init_telemetry", "init_net", "init_fetch",
    "kelp_broadcast_channel", "init_broadcast_channel", "kelp_cache", "init_cache", "kelp_crypto", "init_crypto",
    "kelp_fs", "init_fs", "kelp_io", "kelp_tty", "init_io", "kelp_webstorage", "init_webstorage", "kelp_websocket",
    "init_websocket", "kelp_http_runtime", "kelp_http", "init_http", "kelp_streaming", "kelp_ffi", "init_ffi",
    "kelp_kv", "init_kv", "kelp_webgpu", "init_webgpu", "kelp_cron", "init_cron", "kelp_napi", "init_napi",
    "kelp_node", "init_node", "kelp_fs_events", "kelp_bootstrap", "kelp_os", "kelp_process", "kelp_web_worker",
    "kelp_worker_host", "kelp_permissions", "kelp_runtime", "init_runtime"};

std::vector<std::string> names_of(const std::vector<Extension>& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  return names;
}

// Every call builds a new list, so a test can reorder it or move it away without affecting
// another.
std::vector<Extension> full_list(bool is_snapshot = false) {
  return ext::build_extensions(ext::default_extension_options(), is_snapshot);
}

TEST(ExtensionList, OrderAndDependencies) {
  auto list = full_list();
  ASSERT_EQ(list.size(), ext::kExtensionListSize);
  EXPECT_EQ(names_of(list), kOrder);

  // generation_extensions takes a function that builds the list, not the list itself. The result
  // is one longer than the 61 entries above, and the streaming extension is the added last one.
  auto host = names_of(generation_extensions([] { return full_list(); }));
  ASSERT_EQ(host.size(), 62u);
  EXPECT_EQ(host.back(), ext::kStreamingExtensionName);

  // Every dependency is met by an earlier entry.
  std::set<std::string> earlier;
  for (const auto& e : list) {
    for (const auto& dep : e.dependencies) EXPECT_TRUE(earlier.count(dep)) << e.name << " needs " << dep;
    // The name goes in only after its own dependencies were checked, so an extension that names
    // itself or a later one fails.
    earlier.insert(e.name);
  }
  // These entries are compared exactly, including the order in which the dependencies are listed.
  // They are looked up first in the loop below because their names also start with "init_" and
  // would otherwise be held to the plain rule of depending on "kelp" alone.
  const std::map<std::string, std::vector<std::string>> rsc = {
      {"init_promise_manager", {"kelp"}},
      {"init_rsc_modules", {"kelp", "init_promise_manager"}},
      {"init_server_functions", {"kelp", "init_promise_manager", "init_rsc_modules"}},
      {"init_react", {"kelp"}},
      {"init_rsc_renderer", {"kelp", "init_react", "init_rsc_modules"}},
  };
  for (const auto& e : list) {
    SCOPED_TRACE(e.name);
    if (auto it = rsc.find(e.name); it != rsc.end()) {
      EXPECT_EQ(e.dependencies, it->second);
    } else if (e.name.starts_with("init_") && e.name != "init_runtime") {
      EXPECT_EQ(e.dependencies, std::vector<std::string>{"kelp"});
      // The optional must hold a value before the next line dereferences it. For init_console that
      // line expects "ext:init_console/init_console.js".
      ASSERT_TRUE(e.entry_module);
      EXPECT_EQ(*e.entry_module, "ext:" + e.name + "/" + e.name + ".js");
    } else if (e.name == ext::kRuntimeJsExtensionName) {
      // Both sides are sorted copies, so only the set of dependencies counts here and not its
      // order.
      auto deps = e.dependencies;
      std::sort(deps.begin(), deps.end());
      auto expected = ext::runtime_js_dependencies();
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(deps, expected);
      // The expected set comes from the code under test, so a dependency lost there would vanish
      // from both sides of the comparison. The fixed number catches that.
      EXPECT_EQ(expected.size(), 18u);
    } else {
      // Everything left over, the base extension included, must stand without dependencies.
      EXPECT_TRUE(e.dependencies.empty());
    }
  }
}

// Builds the list with the snapshot flag off and on. Names and order must not change; what changes
// is whether an entry still carries its modules and its entry module.
TEST(ExtensionList, SnapshotRule) {
  for (bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot);
    auto list = full_list(snapshot);
    ASSERT_EQ(names_of(list), kOrder);
    for (const auto& e : list) {
      SCOPED_TRACE(e.name);
      // The exception to the rule: this extension keeps its single module with its source under
      // both settings and has no entry module in either.
      if (e.name == ext::kWebIdlExtensionName) {
        ASSERT_EQ(e.modules.size(), 1u);
        EXPECT_TRUE(e.modules[0].source);
        EXPECT_FALSE(e.entry_module);
      } else if (e.name == ext::kRuntimeJsExtensionName) {
        // The runtime JavaScript has no entry module under either setting, and its modules are
        // there only when the flag is off.
        EXPECT_FALSE(e.entry_module);
        EXPECT_EQ(e.modules.empty(), snapshot);
      } else if (snapshot) {
        EXPECT_TRUE(e.modules.empty());
        EXPECT_FALSE(e.entry_module);
      }
    }
    // The loop above checks ordinary entries only with the flag on. This entry stands in for them
    // in both directions: modules and entry module present without the flag, both gone with it.
    // The name comparison at the top of the loop has already established that the search finds it.
    auto init_console = std::find_if(list.begin(), list.end(), [](auto& e) { return e.name == "init_console"; });
    EXPECT_EQ(init_console->modules.empty(), snapshot);
    EXPECT_EQ(init_console->entry_module.has_value(), !snapshot);
  }
  // Both placeholders are empty; kelp_streaming only prepares the op state.
  auto list = full_list();
  for (const char* name : {ext::kTlsExtensionName, ext::kDefaultExtensionName, ext::kStreamingPlaceholderName}) {
    auto e = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.name == name; });
    EXPECT_TRUE(e->modules.empty() && e->ops.empty() && !e->entry_module) << name;
  }
  // A bare op state is enough here, since the initializer is what puts the StreamOpState in. The
  // sender must start unset.
  OpState state;
  ext::init_streaming_op_state(state);
  auto* stream = state.try_borrow<ext::StreamOpState>();
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(stream->chunk_sender);
}

// Each case breaks a correct list in one way, and Runtime::create must refuse it with an error
// that speaks of a dependency.
TEST(ExtensionList, MisorderedListIsRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<Extension>&)> change;
  };
  // Returns an iterator into the list, so it is good only until the list changes. The cases look
  // up their positions before they swap, rotate or erase.
  auto position = [](std::vector<Extension>& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](auto& e) { return e.name == name; });
  };
  // The rotations move one entry to the end and keep the order of the others: the first puts
  // "kelp" behind everything that depends on it, the second puts "kelp_tls" behind the runtime
  // JavaScript. The swap places init_rsc_modules before the init_promise_manager it needs. The
  // erase shows that an absent dependency is refused like a late one, even though the placeholder
  // itself is empty.
  const Case cases[] = {
      {"renderer modules before the promise manager",
       [&](auto& l) { std::iter_swap(position(l, "init_promise_manager"), position(l, "init_rsc_modules")); }},
      {"base extension last", [&](auto& l) { std::rotate(l.begin(), l.begin() + 1, l.end()); }},
      {"TLS placeholder behind the runtime JavaScript",
       [&](auto& l) { std::rotate(position(l, "kelp_tls"), position(l, "kelp_tls") + 1, l.end()); }},
      {"TLS placeholder missing", [&](auto& l) { l.erase(position(l, "kelp_tls")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = full_list();
    c.change(list);
    RuntimeOptions options;
    options.extensions = std::move(list);
    auto created = Runtime::create(std::move(options));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().display().find("depends on"), std::string::npos) << created.error().display();
  }
}

TEST(ExtensionList, InstanceOfTheFullListStarts) {
  auto modules = std::make_shared<MemoryLoader>();
  modules->store_module_code("file:///echo.js", "onmessage = (e) => postMessage('echo ' + e.data);\n");
  // Workers started from the instance get loaders from the list's factory.
  auto list = ext::build_extensions(ext::default_extension_options(), false, [modules] {
    auto loader = std::make_shared<MemoryLoader>();
    // Every call fills a new loader with a copy of the code, so a worker does not share a loader
    // object with the instance that started it.
    loader->store_module_code("file:///echo.js", *modules->get_module_code("file:///echo.js"));
    return std::shared_ptr<ModuleLoader>(loader);
  });
  // build_extensions does not include the streaming extension, so it is added here, at the end,
  // where the host's list has it too.
  list.push_back(ext::streaming_extension());
  auto rt = make_runtime(std::move(list));
  ASSERT_TRUE(rt);
  // The script goes through several layers in one run. converters.long wraps modulo 2 to the 32nd,
  // so 2 ** 32 + 5 becomes 5. The worker's onmessage is set before 'hi' is posted, so the reply
  // cannot arrive unheard, and the worker is terminated only once the echo is in.
  EXPECT_EQ(eval_async(*rt, R"(
    const idl = await import('ext:kelp_webidl/webidl.js');
    let refused = '';
    try { idl.requiredArguments(0, 1, 'f'); } catch (e) { refused = e.message; }
    const w = new Worker('file:///echo.js', { type: 'module' });
    const reply = new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); });
    w.postMessage('hi');
    const echoed = await reply;
    w.terminate();
    const microtask = await new Promise((resolve) => queueMicrotask(() => resolve('microtask')));
    return [typeof RscModuleManager, typeof fetch, typeof WebSocket, typeof process, Kelp.args.join(),
            idl.converters.long(2 ** 32 + 5), refused, echoed, microtask, self === globalThis,
            typeof navigator.userAgent].join('|');
  )"),
            "object|function|function|object|--colors|5|f: 1 argument required, but only 0 present|echo hi|"
            "microtask|true|string");
}

// Runs a script through the host's executor and not on a bare instance, so the environment map and
// the console sink take part as well.
TEST(ExtensionList, HostServesRequestsWithTheFullList) {
  CapturedConsole console;
  ExecutorOptions options;
  options.console = console.sink();
  auto handle = create_js_runtime(EnvMap{{"KELP_LIST_CHECK", "on"}}, options);
  auto r = await_on_test_thread(execute_script_with_timeout(
      handle, "full_list",
      "[process.env.KELP_LIST_CHECK, typeof RscModuleManager, typeof structuredClone, Kelp.ppid,"
      " process.pid === Kelp.pid && process.pid > 0].join()"));
  ASSERT_TRUE(r) << r.error().display();
  // The script joins its values into one string, so the result is a JSON string and not an array.
  EXPECT_EQ(r.value(), json::Value("on,object,function,1,true"));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(console.err().empty()) << console.err().front();
}

}  // namespace
}  // namespace kelp::runtime::testing
