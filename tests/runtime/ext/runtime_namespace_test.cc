// The runtime group: its records, and the members of the runtime namespace
// object with their descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/ext/runtime/runtime_extension.h"
#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime::testing {
namespace {

// Puts the web platform records first and appends the runtime group after them. Passing false for
// the snapshot flag matters: with true the group comes without its modules, as the first test
// checks. Each caller asserts the returned pointer before it evaluates anything.
std::unique_ptr<Runtime> make_namespace_runtime() {
  auto options = ext::default_extension_options();
  auto list = web_platform_extension_list(options);
  // The loop keeps the returned group alive until it ends, so its records can be moved out one at
  // a time.
  for (auto& e : ext::runtime_group(options, nullptr, false)) list.push_back(std::move(e));
  return make_runtime(std::move(list));
}

// Builds the group in both snapshot modes and expects the same nine names in the same order. The
// flag may change only what a record carries: with it set, no record has modules or an entry
// module.
TEST(RuntimeGroup, RecordsInOrderAndSnapshotRule) {
  auto options = ext::default_extension_options();
  for (bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot);
    auto group = ext::runtime_group(options, nullptr, snapshot);
    std::vector<std::string> names;
    for (const auto& e : group) {
      names.push_back(e.name);
      if (snapshot) {
        EXPECT_TRUE(e.modules.empty()) << e.name;
        EXPECT_FALSE(e.entry_module) << e.name;
      }
    }
    // Comparing whole vectors pins the count and the order, so a record that is added, dropped or
    // moved fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"kelp_fs_events", "kelp_bootstrap", "kelp_os", "kelp_process",
                                               "kelp_web_worker", "kelp_worker_host", "kelp_permissions",
                                               "kelp_runtime", "init_runtime"}));
    // Only init_runtime has an entry module; the runtime JavaScript never does.
    for (std::size_t i = 0; i + 1 < group.size(); ++i) EXPECT_FALSE(group[i].entry_module) << group[i].name;
  }
  auto init = ext::init_runtime_extension();
  // The size is asserted, not just expected, because the next lines index elements 0 and 2.
  ASSERT_EQ(init.modules.size(), 3u);
  EXPECT_EQ(init.modules[0].specifier, "ext:init_runtime/init_runtime.js");
  EXPECT_EQ(init.modules[2].specifier, *init.entry_module);
  ASSERT_TRUE(init.modules[2].source);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix check:
  // the entry module must open by importing init_runtime.js.
  EXPECT_EQ(init.modules[2].source->rfind("import 'ext:init_runtime/init_runtime.js'", 0), 0u);
  EXPECT_TRUE(init.dependencies.empty());
  ASSERT_EQ(init.ops.size(), 2u);
  EXPECT_EQ(init.ops[0].name, "op_main_module");
  EXPECT_EQ(init.ops[1].name, "op_ppid");
}

// The script turns each property descriptor into a text such as 'value:true:false:true' (writable,
// enumerable, configurable) and compares it with the group the name is listed under. Mismatches
// are collected as name=kind, so one failure shows each wrong member, and an absent one reads
// 'missing'.
TEST(RuntimeNamespace, MemberDescriptors) {
  auto rt = make_namespace_runtime();
  ASSERT_TRUE(rt);
  // getterOnly: enumerable, configurable accessor whose setter does nothing.
  // nonEnumerable: writable, configurable value. readOnly: configurable value.
  EXPECT_EQ(eval(*rt, R"(
    const kind = (name) => {
      const d = Object.getOwnPropertyDescriptor(Kelp, name);
      if (!d) return 'missing';
      if (d.get) return `accessor:${d.enumerable}:${d.configurable}:${typeof d.set}`;
      return `value:${d.writable}:${d.enumerable}:${d.configurable}`;
    };
    const groups = {
      'accessor:true:true:function': ['pid', 'ppid', 'noColor', 'args', 'mainModule'],
      'accessor:false:false:function': ['exitCode'],
      'value:true:false:true': ['Process', 'run', 'kill', 'Command', 'ChildProcess', 'isatty', 'consoleSize',
        'memoryUsage', 'version', 'build', 'errors', 'permissions', 'Permissions', 'PermissionStatus',
        'addSignalListener', 'removeSignalListener', 'env', 'exit', 'execPath', 'loadavg', 'osRelease',
        'osUptime', 'hostname', 'systemMemoryInfo', 'networkInterfaces', 'gid', 'uid'],
      'value:false:false:true': ['core'],
    };
    const wrong = [];
    for (const [want, names] of Object.entries(groups))
      for (const n of names) if (kind(n) !== want) wrong.push(`${n}=${kind(n)}`);
    wrong.join(' ') || 'ok';
  )"),
            "ok");
}

TEST(RuntimeNamespace, MemberValues) {
  auto rt = make_namespace_runtime();
  ASSERT_TRUE(rt);
  struct Case {
    const char* expr;
    std::string expected;
  };
  // The rows share one runtime, so those that set exitCode or an environment variable put it back.
  // Some rows fold a check into the value: `length > 0 && loadavg().length` gives 3 only if the
  // host name is not empty, and false otherwise.
  const Case cases[] = {
      {"Kelp.ppid", "1"},
      {"Kelp.ppid = 7; Kelp.ppid", "1"},
      {"Kelp.mainModule = 'x'; JSON.stringify(Kelp.mainModule)", "\"\""},
      {"JSON.stringify(Kelp.args)", "[\"--colors\"]"},
      {"Kelp.pid", std::to_string(::getpid())},
      {"const a = Kelp.memoryUsage(); JSON.stringify(a) + (a !== Kelp.memoryUsage())", "{}true"},
      {"Kelp.noColor", "false"},
      {"Kelp.version.kelp", "0.2.6"},
      {"Kelp.core === globalThis.Kelp.core && typeof Kelp.core.ops", "object"},
      {"Kelp.exitCode = 3; const c = Kelp.exitCode; Kelp.exitCode = 0; c", "3"},
      {"try { Kelp.exitCode = 1.5; 'no' } catch (e) { e.name }", "TypeError"},
      {"Kelp.env.set('KELP_NS_TEST', 'v1'); const v = Kelp.env.get('KELP_NS_TEST'); Kelp.env.delete('KELP_NS_TEST');"
       "v + Kelp.env.has('KELP_NS_TEST')",
       "v1false"},
      {"try { Kelp.env.set('A=B', 'x'); 'no' } catch (e) { e.name }", "TypeError"},
      {"try { Kelp.run({}); 'no' } catch (e) { e.name }", "NotSupported"},
      {"try { new Kelp.Command('ls'); 'no' } catch (e) { e.name }", "NotSupported"},
      {"Kelp.permissions.querySync({ name: 'net' }).state", "granted"},
      {"Kelp.hostname().length > 0 && Kelp.loadavg().length", "3"},
      {"try { Kelp.core.ops.op_runtime_error_class('NotFound') } catch (e) { e instanceof Kelp.errors.NotFound }",
       "true"},
      {"const d = Object.getOwnPropertyDescriptor(globalThis, 'Worker'); typeof d.value + d.enumerable", "functionfalse"},
  };
  // The braces make every row a block, so names such as `a` or `c` can't clash between rows. The
  // result is the block's last value: {Kelp.ppid = 7; Kelp.ppid} gives 1, since the write is
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(eval(*rt, std::string("{") + c.expr + "}"), c.expected) << c.expr;
}

// Swaps both ops for counting wrappers, which works because the getters look the ops up when they
// are read. The originals are saved first, or each wrapper would call itself without end. Three
// reads of each member give "1 3": pid is kept after its first read, ppid is asked for again. The
// runtime must be fresh, since an earlier read of pid would leave its count at 0.
TEST(RuntimeNamespace, PidIsReadOnceAndPpidOnEveryRead) {
  auto rt = make_namespace_runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(eval(*rt, R"(
    const ops = Kelp.core.ops;
    const calls = { pid: 0, ppid: 0 };
    const pid = ops.op_bootstrap_pid, ppid = ops.op_ppid;
    ops.op_bootstrap_pid = () => (calls.pid++, pid());
    ops.op_ppid = () => (calls.ppid++, ppid());
    for (let i = 0; i < 3; i++) { Kelp.pid; Kelp.ppid; }
    `${calls.pid} ${calls.ppid}`;
  )"),
            "1 3");
}

// Comparing the full JSON text pins names, numbers and key order together. The numbers have gaps,
// such as 1 to 3, so they can't be derived from a key's position.
TEST(RuntimeNamespace, UnstableIdsTable) {
  auto rt = make_namespace_runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(eval_async(*rt, "return JSON.stringify((await import('ext:init_runtime/unstable_ids.js')).unstableIds);"),
            "{\"broadcastChannel\":1,\"cron\":3,\"ffi\":5,\"fs\":6,\"http\":7,\"kv\":8,\"net\":11,"
            "\"noLegacyAbort\":12,\"nodeGlobals\":13,\"otel\":15,\"process\":16,\"rawImports\":17,\"temporal\":20,"
            "\"unsafeProto\":21,\"vsock\":22,\"webgpu\":23,\"workerOptions\":24}");
}

// Without a worker runtime configured, starting a worker fails clearly.
TEST(RuntimeNamespace, WorkersNeedAConfiguredRuntime) {
  auto rt = make_namespace_runtime();
  ASSERT_TRUE(rt);
  // The constructor throws synchronously, so a plain try catches the error; the answer 'no' would
  // mean that a worker object was returned.
  EXPECT_EQ(eval(*rt, "try { new Worker('file:///w.js', { type: 'module' }); 'no' } catch (e) { e.message }"),
            "Workers are not available: no worker runtime is configured");
}

}  // namespace
}  // namespace kelp::runtime::testing
