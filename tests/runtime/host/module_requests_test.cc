// Module and streaming requests through the runtime interface.
#include <gtest/gtest.h>

#include "runtime/host/host_test_support.h"
#include "runtime/host/executor_client.h"
#include "runtime/host/host_extensions.h"
#include "runtime/host/module_requests.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::runtime {
namespace {

using testing::await_on_test_thread;

// An id is the text between the component prefix and a final ".js"; a specifier that lacks either
// comes back whole. "Cardjs" shows the dot is part of the suffix, and ".js" alone yields an empty
// id, not the specifier.
TEST(HostModuleIds, ComponentIdFromSpecifier) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:///kelp_component/Card.js", "Card"},
      {"file:///kelp_component/.js", ""},
      {"file:///kelp_component/Card.mjs", "file:///kelp_component/Card.mjs"},
      {"file:///kelp_component/Cardjs", "file:///kelp_component/Cardjs"},
      {"file:///other/Card.js", "file:///other/Card.js"},
  };
  for (const auto& [specifier, id] : cases) EXPECT_EQ(component_id_from_specifier(specifier), id) << specifier;
}

class HostModules : public testing::HostRuntimeTest {};

// Follows one component through its life: store the text, load it for an id, evaluate by id, read
// the namespace, then clear and start again with new text.
TEST_F(HostModules, LoadEvaluateAndNamespace) {
  ASSERT_TRUE(await_on_test_thread(rt().add_module_only("file:///kelp_component/Card.js", "export const v = 1;")));
  // Stored again under the same specifier before anything is compiled, so the later text wins and
  // the answers below show 2, not 1.
  ASSERT_TRUE(await_on_test_thread(rt().add_module_only("file:///kelp_component/Card.js", "export const v = 2;")));
  EXPECT_TRUE(await_on_test_thread(rt().add_module_to_loader("Card")));
  auto id = await_on_test_thread(rt().load_es_module("Card"));
  ASSERT_TRUE(id) << id.error().display();

  auto first = await_on_test_thread(rt().evaluate_module(id.value()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(json::to_string(first.value()), R"({"v":2})");
  // A second evaluation of the same id succeeds without running the body again. The answer comes
  // from the existing namespace, and the console line checked below shows that this path was
  // taken.
  auto again = await_on_test_thread(rt().evaluate_module(id.value()));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_string(again.value()), R"({"v":2})");
  EXPECT_TRUE(console.out_has("[KELP_HMR] Module " + std::to_string(id.value()) + " already registered, getting namespace"));
  auto ns = await_on_test_thread(rt().get_module_namespace(id.value()));
  ASSERT_TRUE(ns);
  EXPECT_EQ(json::to_string(ns.value()), R"({"v":2})");

  // Cleared caches forget the component.
  EXPECT_TRUE(await_on_test_thread(rt().clear_caches("Card")));
  // Reads the loader after the clear; the load further down works again because new text is stored
  // first.
  auto gone = await_on_test_thread(rt().add_module_to_loader("Card"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Component specifier not found in loader for AddModuleToLoader: Card");
  // ...and its compiled module: the old id answers nothing, the text added
  // next is compiled afresh.
  EXPECT_FALSE(await_on_test_thread(rt().get_module_namespace(id.value())));
  ASSERT_TRUE(await_on_test_thread(rt().add_module_only("file:///kelp_component/Card.js", "export const v = 3;")));
  auto fresh = await_on_test_thread(rt().load_es_module("Card"));
  ASSERT_TRUE(fresh) << fresh.error().display();
  // A fresh id keeps a holder of the old one from being handed the new module.
  EXPECT_NE(fresh.value(), id.value());
  auto third = await_on_test_thread(rt().evaluate_module(fresh.value()));
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(json::to_string(third.value()), R"({"v":3})");
  // The two refused requests above wrote nothing to the error stream, unlike a failed
  // load_es_module, which logs a [KELP_ERROR] line in the next test.
  EXPECT_TRUE(console.err().empty());
}

TEST_F(HostModules, FailuresAndTheCriticalRule) {
  auto unknown = await_on_test_thread(rt().load_es_module("Nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Component specifier not found for LoadEsModule: Nope");
  EXPECT_TRUE(console.err_has("[KELP_ERROR] Component specifier not found for LoadEsModule: Nope"));

  // Storing does not parse, so this broken text is accepted here and the failure appears at the
  // load, with both the id and the full specifier in its message.
  ASSERT_TRUE(await_on_test_thread(rt().add_module_only("file:///kelp_component/Bad.js", "export const = ;")));
  auto bad = await_on_test_thread(rt().load_es_module("Bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "Failed to load module 'Bad' (specifier: 'file:///kelp_component/Bad.js'): "))
      << bad.error().message();

  // "panicked" through GetModuleNamespace restarts nothing; through
  // EvaluateModule it restarts the runtime after the request.
  const char* panics = "throw new Error('it panicked');";
  // Two modules with the same throwing body, so that each route below meets a module that has not
  // been evaluated yet.
  ASSERT_TRUE(await_on_test_thread(rt().add_module_only("file:///kelp_component/P1.js", panics)));
  ASSERT_TRUE(await_on_test_thread(rt().add_module_only("file:///kelp_component/P2.js", panics)));
  // Loading compiles without running the body, so both loads succeed although the bodies throw.
  auto p1 = await_on_test_thread(rt().load_es_module("P1"));
  auto p2 = await_on_test_thread(rt().load_es_module("P2"));
  ASSERT_TRUE(p1 && p2);
  auto via_namespace = await_on_test_thread(rt().get_module_namespace(p1.value()));
  ASSERT_FALSE(via_namespace);
  EXPECT_TRUE(via_namespace.error().message().starts_with("Failed to evaluate module: "));
  // Still the first generation, which also means that the id in p2, taken before this failure,
  // remains usable for the next request.
  EXPECT_EQ(handle.current_generation(), 1u);

  auto via_evaluate = await_on_test_thread(rt().evaluate_module(p2.value()));
  ASSERT_FALSE(via_evaluate);
  EXPECT_TRUE(via_evaluate.error().message().starts_with("Failed to evaluate module " + std::to_string(p2.value()) + ": "));
  EXPECT_TRUE(console.out_has("[KELP_RUNTIME] Critical error detected in module evaluation: "));
  // The failed evaluation is answered before the restart, so a further request is awaited first;
  // once it is served, the generation has moved from 1 to 2.
  EXPECT_TRUE(await_on_test_thread(execute_script_with_timeout(handle, "next", "1")));
  EXPECT_EQ(handle.current_generation(), 2u);
}

TEST_F(HostModules, StreamingRequestWritesRows) {
  // Rows are read after the script has finished, so the channel has to hold them all meanwhile.
  auto [sender, receiver] = async::make_channel<wire::RscStreamChunk>(wire::kChunkChannelCapacity);
  const std::string code = R"JS(
    const send = (op) => Kelp.core.ops.op_send_chunk_to_host(JSON.stringify(op));
    await send({ type: "symbol", row_id: "1", symbol_ref: "react.suspense" });
    await send({ type: "element", row_id: "2", element: { b: 1, a: [true] } });
    await send({ type: "complete" });
  )JS";
  // The sender moves into the request. The receive loop below ends once no sender is left and the
  // buffered rows are drained, so a sender kept alive here would make it block for good.
  auto r = await_on_test_thread(rt().execute_script_streaming("stream/a.js", code, std::move(sender)));
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> rows;
  while (auto chunk = receiver.receive_blocking()) rows.push_back(chunk->data);
  // Three ops give two rows, since "complete" writes none. The element keeps its keys in the order
  // sent, b before a.
  EXPECT_EQ(rows, (std::vector<std::string>{R"(1:S"react.suspense")", R"(2:J{"b":1,"a":[true]})"}));

  // With no sender stored, an op fails with its text.
  auto [s2, r2] = async::make_channel<wire::RscStreamChunk>(wire::kChunkChannelCapacity);
  // The first "complete" drops the stored sender, so the second finds none. The script catches
  // that error and parks its text in a global, which a later request reads.
  const std::string twice = R"JS(
    await Kelp.core.ops.op_send_chunk_to_host('{"type":"complete"}');
    try { await Kelp.core.ops.op_send_chunk_to_host('{"type":"complete"}'); }
    catch (e) { globalThis.second = e.name + ": " + e.message; }
  )JS";
  ASSERT_TRUE(await_on_test_thread(rt().execute_script_streaming("twice", twice, std::move(s2))));
  // Nothing was sent and the sender is gone, so this returns empty at once.
  EXPECT_FALSE(r2.receive_blocking());
  auto second = await_on_test_thread(execute_script_with_timeout(handle, "read", "globalThis.second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(json::to_string(second.value()), "\"BadResource: No chunk sender available\"");
}

TEST_F(HostModules, StreamingOpWritesNumbersFromTheOperationText) {
  auto [sender, receiver] = async::make_channel<wire::RscStreamChunk>(wire::kChunkChannelCapacity);
  // Passed as text, so the op (not JSON.stringify) reads 1e2 and the key order.
  const std::string code = R"JS(
    await Kelp.core.ops.op_send_chunk_to_host('{"type":"element","row_id":"4","element":{"z":1e2,"a":[1,0.5]}}');
    await Kelp.core.ops.op_send_chunk_to_host('["complete"]');
  )JS";
  ASSERT_TRUE(await_on_test_thread(rt().execute_script_streaming("numbers", code, std::move(sender))));
  std::vector<std::string> rows;
  while (auto chunk = receiver.receive_blocking()) rows.push_back(chunk->data);
  // 1e2 is written as the floating value 100.0 while the integer 1 stays 1, and z stays ahead of
  // a. The array form of "complete" is accepted and adds no row.
  EXPECT_EQ(rows, (std::vector<std::string>{R"(4:J{"z":100.0,"a":[1,0.5]})"}));
}

}  // namespace
}  // namespace kelp::runtime
