// Reading the extract answer, and the placeholder of a client component.
#include <gtest/gtest.h>

#include <string>

#include "rsc/renderer/client_placeholder.h"
#include "rsc/renderer/render_result.h"
#include "rsc/renderer/render_scripts.h"

namespace kelp::rsc {
namespace {

// Checks how the answer of an extract script becomes a tree or an error, how blank props are
// filled in, and how a client component's placeholder HTML is escaped. No runtime is started:
// answers are built by hand as JSON values and passed straight to the functions. The extract cases
// go through a helper that flattens a result to one string, so that a tree, an error text and the
// generated-keys flag can be compared in one table.
std::string outcome(json::Value answer) {
  auto r = extract_rsc_tree("Card", std::move(answer));
  if (!r) return "error: " + r.error().display();
  return json::to_string(r->tree) + (r->generated_keys ? " (keys to make)" : "");
}

// Gives the answer as a JSON string whose content still has to be parsed. A json::Object passed
// directly skips that parsing.
json::Value text(std::string s) { return json::Value(json::String(s)); }

TEST(ExtractRscTree, AnswersAndErrors) {
  // One message covers empty text, null and JSON that is not an object, such as 7 or [1].
  const std::string empty =
      "error: JavaScript execution error: Empty RSC result for component 'Card'. Component may have failed to render "
      "properly.";
  struct Case {
    json::Value answer;
    std::string expected;
  };
  // Flags count only when they are the boolean true: "error":"yes" is ignored and the tree 1 is
  // returned, and "generatedKeys":1 adds no suffix. A message that is not a string, such as 3,
  // falls back to "Unknown RSC error". An absent rsc is an error, while a present null is a tree.
  const Case cases[] = {
      // The extract script's JSON text and the record itself read alike.
      {text(R"({"success":true,"rsc":["$","p",null,{"children":"hi"}],"debug":{}})"),
       R"(["$","p",null,{"children":"hi"}])"},
      {json::Object{{"success", true}, {"rsc", "x"}}, R"("x")"},
      // A null tree is a tree (a component that rendered nothing).
      {text(R"({"success":true,"rsc":null})"), "null"},
      {text(""), empty},
      {text("[1]"), empty},
      {json::Value(nullptr), empty},
      {json::Value(7), empty},
      {text("{oops"), "error: JavaScript execution error: Failed to parse RSC result: expected string key at line 1 column 2"},
      {text(R"({"error":true,"message":"boom"})"),
       "error: JavaScript execution error: RSC rendering error for component 'Card': boom"},
      {text(R"({"error":true,"message":3,"rsc":null})"),
       "error: JavaScript execution error: RSC rendering error for component 'Card': Unknown RSC error"},
      {text(R"({"error":"yes","rsc":1})"), "1"},
      {text(R"({"success":true})"), "error: JavaScript execution error: No RSC data found in result for component 'Card'"},
      {text(R"({"success":true,"generatedKeys":true,"rsc":["$","p",0,{}]})"), R"(["$","p",0,{}] (keys to make))"},
      {text(R"({"success":true,"generatedKeys":1,"rsc":null})"), "null"},
  };
  // The cases have no names, so the answer itself is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.answer), c.expected) << json::to_string(c.answer);
}

TEST(ExtractRscTree, DeepTextIsRefusedWithoutExhaustingTheStack) {
  // The brackets balance, so the depth of 100000 is the only reason to refuse this text. A parser
  // that recursed without a limit could end the whole test process here instead of returning an
  // error.
  std::string deep = R"({"rsc":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = extract_rsc_tree("Card", text(deep));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nesting too deep"), std::string::npos) << r.error().message();
}

// Blank includes Unicode spaces, not just ASCII ones. Text with any other content comes back
// untouched: " [1] " keeps its outer spaces, and being an array does not matter at this stage.
TEST(RenderProps, BlankOrAbsentPropsAreAnEmptyObject) {
  EXPECT_EQ(render_props_text(std::nullopt), "{}");
  EXPECT_EQ(render_props_text(std::string(" \t\n")), "{}");
  EXPECT_EQ(render_props_text(std::string("\xC2\xA0\xE3\x80\x80")), "{}");  // NBSP, ideographic space
  EXPECT_EQ(render_props_text(std::string(" [1] ")), " [1] ");
}

TEST(ClientPlaceholder, SevenLinesWithIdAndPayloadEscaped) {
  const std::string html = client_reference_placeholder("A&B", R"(0:["$","x",null,{"t":"</script><b>'"}])");
  const std::string id = "A&amp;B";
  // The same escaped payload is expected in the attribute and in the visible paragraph, so both
  // kinds of quote are escaped as well as the angle brackets.
  const std::string payload = "0:[&quot;$&quot;,&quot;x&quot;,null,{&quot;t&quot;:&quot;&lt;/script&gt;&lt;b&gt;&#39;&quot;}]";
  // The comparison is exact, including the indentation and the absence of a newline after the last
  // div.
  EXPECT_EQ(html,
            "<div data-rsc-client-reference=\"" + id + "\" data-rsc-payload=\"" + payload +
                "\" data-component-id=\"" + id + "\">\n" +
                "                <div style=\"padding: 1rem; border: 2px dashed #3b82f6; background-color: #eff6ff; "
                "color: #1e40af; border-radius: 0.5rem;\">\n" +
                "                    <h4 style=\"margin: 0 0 0.5rem 0; font-weight: 600;\">Client Component: " + id +
                "</h4>\n" +
                "                    <p style=\"margin: 0; font-size: 0.875rem;\">This component should be hydrated "
                "on the client side.</p>\n" +
                "                    <p style=\"margin: 0.25rem 0 0 0; font-size: 0.75rem; opacity: 0.7;\">RSC "
                "Payload: " + payload + "</p>\n" +
                "                </div>\n" +
                "            </div>");
}

// Absent, blank, malformed and non-object props all give no value rather than an error. Spaces
// around a proper object are accepted.
TEST(ClientPlaceholder, PropsMapOnlyFromAJsonObject) {
  EXPECT_FALSE(client_reference_props(std::nullopt));
  EXPECT_FALSE(client_reference_props(std::string("  ")));
  EXPECT_FALSE(client_reference_props(std::string("[1,2]")));
  EXPECT_FALSE(client_reference_props(std::string("{bad")));
  auto props = client_reference_props(std::string(R"( {"a":1} )"));
  ASSERT_TRUE(props);
  EXPECT_EQ(json::to_string(*props), R"({"a":1})");
}

}  // namespace
}  // namespace kelp::rsc
