/*
 * Turns JSON trees and client references into numbered text rows and compares the exact output. A
 * payload writes an import row per registered client component, then the root row, and the row
 * counter and registrations live on in the serializer, so the order of calls within a test decides
 * the expected ids. Other tests cover failed parses, unresolved references, logging and the naming
 * of components from paths.
 */
#include "wire/rsc_serializer.h"

#include <gtest/gtest.h>

#include "wire/log_capture.h"

namespace kelp::wire {
namespace {

using kelp::testing::LogCapture;

// A parse failure is recorded and null is returned, so the test goes on instead of reading an
// error as a value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

// Fails the test with the tree and the reason when serializing fails, and returns an empty string
// so that the caller's comparison still runs.
std::string payload(RscSerializer& s, std::string_view tree) {
  auto r = s.serialize_rsc_tree(parse(tree));
  EXPECT_TRUE(r) << tree << ": " << (r ? "" : r.error());
  return r ? std::move(r).value() : std::string();
}

TEST(RscSerializer, RowIdsRiseAcrossPayloadsWithNoFinalLineFeed) {
  RscSerializer s;
  EXPECT_EQ(payload(s, R"("Hello")"), R"(0:"Hello")");
  // The counter is not reset between payloads: the first took 0, so this one gets 1. Rows within a
  // payload are separated by line feeds, with none at the end.
  EXPECT_EQ(payload(s, "null"), "1:null");
  EXPECT_EQ(payload(s, R"(["$","div",null,{"children":"Hello"}])"), R"(2:["$","div",null,{"children":"Hello"}])");
}

TEST(RscSerializer, NodesAsWritten) {
  struct Case {
    const char* tree;
    const char* root;
  };
  // Expected roots differ from the input where the writer normalizes: the key 7 becomes null, an
  // empty children list drops the prop, and 1e2 becomes 100.0 while the integer 3 stays 3. For
  // Suspense, missing, null, {} and [] children count as still waiting, and a boundary with
  // neither content nor fallback is written as null.
  const Case cases[] = {
      {R"(["$","li","a",{"children":"First"}])", R"(["$","li","a",{"children":"First"}])"},
      {R"(["$","p","say \"hi\"",{}])", R"(["$","p","say \"hi\"",{}])"},
      {R"(["$","ul",null,{"children":["a",["$","b",null,{}]]}])",
       R"(["$","ul",null,{"children":["a",["$","b",null,{}]]}])"},
      {R"(["$","ul",null,{"id":"x","children":[]}])", R"(["$","ul",null,{"id":"x"}])"},
      {R"(["$","p",7,{"n":1e2,"i":3,"f":0.1,"big":1e21,"t":true,"o":{"k":[null]}}])",
       R"(["$","p",null,{"n":100.0,"i":3,"f":0.1,"big":1e21,"t":true,"o":{"k":[null]}}])"},
      // A list is written member by member; raw values unchanged.
      {R"(["x",1,false,{"a":"\u0001"}])", R"(["x",1,false,{"a":"\u0001"}])"},
      // Element objects keep their "children" prop in place, replaced by the children.
      {R"({"$$typeof":1,"type":"p","key":"k","props":{"children":["a",null],"id":2}})",
       R"(["$","p","k",{"children":["a",null],"id":2}])"},
      {R"({"$$typeof":1,"type":"p","props":{"children":"only"}})", R"(["$","p",null,{"children":"only"}])"},
      // Props are data: element-shaped arrays inside props are not visited.
      {R"(["$","div",null,{"slot":["$","$L9",null,{}]}])", R"(["$","div",null,{"slot":["$","$L9",null,{}]}])"},
      // Suspense waiting for content shows its fallback.
      {R"(["$","react.suspense",null,{"boundaryId":"b1"}])", "null"},
      {R"(["$","react.suspense","k",{"fallback":["$","p",null,{"children":"Loading"}],"children":{}}])",
       R"(["$","p",null,{"children":"Loading"}])"},
      {R"(["$","react.suspense",null,{"fallback":"wait","children":null}])", R"("wait")"},
      {R"(["$","react.suspense",null,{"fallback":"wait","children":[]}])", R"("wait")"},
      // Suspense whose content was resolved writes that content.
      {R"(["$","react.suspense",null,{"boundaryId":"b","fallback":"wait","children":["$","p",null,{"children":"Done"}]}])",
       R"(["$","p",null,{"children":"Done"}])"},
      {R"(["$","react.suspense",null,{"fallback":"wait","children":["a",null,["$","i",null,{}]]}])",
       R"(["a",null,["$","i",null,{}]])"},
      {R"(["$","div",null,{"children":["$","react.suspense",null,{"fallback":"wait","children":"x"}]}])",
       R"(["$","div",null,{"children":"x"}])"},
  };
  for (const Case& c : cases) {
    // A new serializer for every case keeps the root row at id 0.
    RscSerializer s;
    EXPECT_EQ(payload(s, c.tree), std::string("0:") + c.root) << c.tree;
  }
}

TEST(RscSerializer, ChildrenNestedDeeperThanTheJsonReaderAllowsStayElements) {
  std::string tree = "\"leaf\"";
  // Wraps the text from the inside out, in step with the node loop below, so both describe the
  // same 300 elements around one leaf.
  for (int i = 0; i < 300; ++i) tree = R"(["$","b",null,{"children":)" + tree + "}]";
  RscTreeNode root{RscTreeNode::Text{"leaf"}};
  for (int i = 0; i < 300; ++i) {
    std::vector<RscTreeNode> children;
    children.push_back(std::move(root));
    // The old root was moved into children first, so each pass puts one more element around it.
    // Props stay absent, and the writer still has to produce a props object to hold the children.
    root = RscTreeNode{RscTreeNode::Element{"b", std::nullopt, std::nullopt, std::move(children)}};
  }
  RscSerializer s;
  // Passing nodes straight to serialize_rsc_rows avoids the JSON reader and its nesting limit.
  EXPECT_EQ(s.serialize_rsc_rows(root), "0:" + tree);
}

TEST(RscSerializer, ImportRowsRepeatInEveryPayloadWithNewIds) {
  RscSerializer s;
  s.register_client_component("Counter", "/src/components/Counter.tsx", "default");
  // The import row takes id 0 and the root row id 1, even though this tree never refers to
  // Counter.
  EXPECT_EQ(payload(s, R"(["$","div",null,{"children":"Hi"}])"),
            "0:I[\"/src/components/Counter.tsx\",[\"client1\"],\"default\"]\n"
            R"(1:["$","div",null,{"children":"Hi"}])");
  // The stored reference is "$L" plus the id of the latest import row, so it changes with the next
  // payload.
  EXPECT_EQ(s.emitted_modules().at("Counter"), "$L0");

  // Registering again replaces the record; still one import row, new chunk.
  s.register_client_component("Counter", "/src/components/Counter.tsx", "default");
  // The second registration gets a new chunk name, client2, but the component name is the same, so
  // one import row is written, now with id 2.
  EXPECT_EQ(payload(s, "null"), "2:I[\"/src/components/Counter.tsx\",[\"client2\"],\"default\"]\n3:null");
  EXPECT_EQ(s.emitted_modules().at("Counter"), "$L2");
}

TEST(RscSerializer, UnparsableTreeChangesNothing) {
  RscSerializer s;
  s.register_client_component("Counter", "/c.tsx", "default");
  EXPECT_EQ(payload(s, "null"), "0:I[\"/c.tsx\",[\"client1\"],\"default\"]\n1:null");
  // Snapshots taken after a successful payload, so that a failed call can be shown to leave both
  // untouched.
  const auto rows = s.rows();
  const auto emitted = s.emitted_modules();

  // In the fourth tree the first member is valid and the second is not; the whole tree is still
  // refused with nothing written.
  const std::pair<const char*, const char*> bad[] = {
      {R"(["$","div",null,"x"])", "Invalid element props"},
      {R"(["$",5,null,{}])", "Invalid reference ID"},
      {R"(["$","$L1",null,[]])", "Invalid client reference props"},
      {R"([["$","ok",null,{}],["$","div",null,1]])", "Invalid element props"},
      {R"({"$$typeof":1,"type":2})", "Invalid element type"},
  };
  for (const auto& [tree, reason] : bad) {
    auto r = s.serialize_rsc_tree(parse(tree));
    ASSERT_FALSE(r) << tree;
    EXPECT_EQ(r.error(), std::string("Failed to parse RSC tree from JSON: ") + reason);
    EXPECT_EQ(s.rows(), rows);
    EXPECT_EQ(s.emitted_modules(), emitted);
    // Rows 0 and 1 came from the first payload, so a failed call has used no id.
    EXPECT_EQ(s.row_counter(), 2u);
  }
  // Continues at row 2, as if the failed calls had not happened.
  EXPECT_EQ(payload(s, "null"), "2:I[\"/c.tsx\",[\"client1\"],\"default\"]\n3:null");
}

TEST(RscSerializer, ModuleReferencesResolveByTheirFullId) {
  RscSerializer s;
  // Shares its export name with the references below but is registered under the plain name
  // "Button", so they must not resolve to it.
  s.register_client_component("Button", "/lib/Button.jsx", "Button");
  // The reference inside the waiting boundary is not written, but it is registered.
  const char* tree = R"(["$","div",null,{"children":[
      ["$","/app/ui/Button.tsx#Button","a",{"label":"ui"}],
      ["$","/app/forms/Button.tsx#Button",null,{}],
      ["$","react.suspense",null,{"fallback":null,"children":{}}],
      ["$","/app/ui/Button.tsx#Button",null,{"children":"again"}],
      ["$","react.suspense",null,{"children":[{},["$","/app/lazy/Chart.tsx#default",null,{}]]}]]}])";
  // Chunk numbers follow registration: Button is client1, then ui, forms and lazy get 2, 3 and 4
  // as the tree is walked. Import rows follow the byte order of the registered ids instead, and
  // '/' sorts before 'B', so forms comes first as row 0 and Button last as row 3. Both uses of the
  // ui button share row 2 and thus "$L2".
  EXPECT_EQ(payload(s, tree),
            "0:I[\"/app/forms/Button.tsx\",[\"client3\"],\"Button\"]\n"
            "1:I[\"/app/lazy/Chart.tsx\",[\"client4\"],\"default\"]\n"
            "2:I[\"/app/ui/Button.tsx\",[\"client2\"],\"Button\"]\n"
            "3:I[\"/lib/Button.jsx\",[\"client1\"],\"Button\"]\n"
            R"(4:["$","div",null,{"children":[["$","$L2","a",{"label":"ui"}],["$","$L0",null,{}],null,)"
            R"(["$","$L2",null,{"children":"again"}],null]}])");
  EXPECT_TRUE(s.has_client_component("/app/ui/Button.tsx#Button"));
  EXPECT_EQ(s.client_components().at("/app/forms/Button.tsx#Button").module_path, "/app/forms/Button.tsx");
}

TEST(RscSerializer, UnresolvableReferencesBecomePlaceholdersWithAWarning) {
  RscSerializer s;
  LogCapture log;
  // The first id has two '#' signs and the second is a row reference that nobody registered, so
  // neither can be resolved to a module and an export.
  const std::string out = payload(s, R"(["$","div",null,{"children":[
      ["$","/a.tsx#X#Y","k",{"x":1,"children":"gone"}],
      ["$","$L7",null,{}]]}])");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN kelp::rsc::serializer: Client component '/a.tsx#X#Y' has invalid format - "
                             "treating as div placeholder",
                             "WARN kelp::rsc::serializer: Client component '$L7' has invalid format - treating "
                             "as div placeholder",
                         }));
  // The placeholder keeps the key and the other props. An existing children prop is overwritten in
  // its place, before the added marker; without one, children comes after the marker.
  EXPECT_EQ(out,
            R"(0:["$","div",null,{"children":[)"
            R"(["$","div","k",{"x":1,"children":"Missing client component: /a.tsx#X#Y","data-missing-client-component":"/a.tsx#X#Y"}],)"
            R"(["$","div",null,{"data-missing-client-component":"$L7","children":"Missing client component: $L7"}]]}])");
  EXPECT_TRUE(s.client_components().empty());
}

TEST(RscSerializer, ReferenceMetOutsideAPayloadRegistersAndEmitsItsRow) {
  RscSerializer s;
  LogCapture log;
  // No payload is being written here, so there is no earlier pass to register the module. The id
  // is split at '#' into path and export name, and the import row is added at once as row 0, which
  // the returned "$L0" points to.
  const auto text = s.serialize_rsc_element(
      RscTreeNode{RscTreeNode::ClientReference{"/app/ui/Button.client.tsx#Button", std::nullopt, {}}});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO kelp::rsc::serializer: Registered and emitted module "
                                                  "import for client component: Button from "
                                                  "/app/ui/Button.client.tsx"});
  EXPECT_EQ(text, R"(["$","$L0",null,{}])");
  EXPECT_EQ(s.rows(), std::vector<std::string>{R"(0:I["/app/ui/Button.client.tsx",["client1"],"Button"])"});
}

TEST(RscSerializer, ClientReferencePayload) {
  RscSerializer s;
  s.register_client_component("Counter", "/src/Counter.tsx", "default");
  EXPECT_EQ(s.serialize_client_reference_rows(new_client_element("Counter", std::nullopt)),
            "0:I[\"/src/Counter.tsx\",[\"client1\"],\"default\"]\n1:[\"$\",\"$L0\",null,null]");
  // An empty props map is written as null, just like absent props. The import row is repeated
  // under id 2, so the reference moves from "$L0" to "$L2".
  EXPECT_EQ(s.serialize_client_reference_rows(new_client_element("Counter", PropsMap{})),
            "2:I[\"/src/Counter.tsx\",[\"client1\"],\"default\"]\n3:[\"$\",\"$L2\",null,null]");

  PropsMap props = parse(R"({"start":5,"onClick":"function () {}"})").get_object();
  LogCapture log;
  // Props of a client reference go through validation: the function text becomes null and start is
  // kept.
  EXPECT_EQ(s.serialize_client_reference_rows(new_client_element("Counter", props)),
            "4:I[\"/src/Counter.tsx\",[\"client1\"],\"default\"]\n5:[\"$\",\"$L4\",null,{\"start\":5,\"onClick\":null}]");
  // One rejected prop logs three lines.
  EXPECT_EQ(log.lines().size(), 3u);

  // An unregistered name still yields a payload: the imports of the registered components come
  // first, then a div carrying the error. The quote in the name must be escaped to keep the row
  // valid JSON.
  EXPECT_EQ(s.serialize_client_reference_rows(new_client_element("Other\"", std::nullopt)),
            "6:I[\"/src/Counter.tsx\",[\"client1\"],\"default\"]\n"
            R"(7:["$","div",null,{"data-rsc-error":"Client component 'Other\"' not registered"}])");
}

TEST(ClientComponentName, FileNameUpToItsFirstDot) {
  // The directory part is removed before the first dot is looked for, so "/a.b/c" gives "c" and
  // not an empty name. A path ending in a slash has no file name and gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"/src/components/Counter.tsx", "Counter"}, {"Button.client.jsx", "Button"}, {"plain", "plain"},
      {"", ""},                                   {"/a.b/c", "c"},                  {"/dir/", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(client_component_name(path), name) << path;
}

}  // namespace
}  // namespace kelp::wire
