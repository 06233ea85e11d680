/*
 * Pins down helpers that work on component ids and source text: fixed hash values, the imports
 * picked out of a source, and the errors and Unicode matching of the regex wrapper. A registration
 * key is the hash behind a Component_ prefix, so a change to the hash also renames the globals
 * that components are registered under. The tests share no state and need no runtime.
 */
#include <gtest/gtest.h>

#include <set>

#include "rsc/transform/component_hash.h"
#include "rsc/transform/dependencies.h"
#include "rsc/transform/regex.h"

namespace kelp::rsc {
namespace {

// The hash is hex without padding, so its length varies: "kO" gives 14 digits where "abc" gives
// 16.
TEST(ComponentHash, KnownVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "30406ea523c53def"},
      {"abc", "ef09e0f4895a251d"},
      {"components/Counter", "1e9e01936f6ede7f"},
      {"kO", "1f91c617ce30cc"},  // no leading zeros
  };
  for (const auto& [id, hash] : cases) EXPECT_EQ(component_hash(id), hash) << id;
  EXPECT_EQ(registration_key("abc"), "Component_ef09e0f4895a251d");
}

TEST(ComponentHash, BlockBoundaries) {
  // Ids around the 8-byte block size (with the trailing 0xFF) hash apart.
  std::set<std::string> seen;
  // Tries lengths 0 to 17. With the trailing byte, 7 and 15 characters fill whole blocks exactly.
  // An insert reports false for a hash already seen.
  for (std::string id; id.size() < 18; id += 'x') EXPECT_TRUE(seen.insert(component_hash(id)).second) << id.size();
}

// Order and repeats are kept, so './Button' appears twice. The packages lodash, react and
// react-dom/client are left out, and so is the dynamic import.
TEST(ExtractDependencies, KeepsApplicationImportsInOrder) {
  const std::string source =
      "import Button from './Button';\n"
      "import { fmt } from \"../lib/format\";\n"
      "import { Kit } from 'ui-kit/button';\n"
      "import _ from 'lodash';\n"
      "import React from 'react';\n"
      "import { createRoot } from 'react-dom/client';\n"
      "import Again from './Button';\n"
      "import './styles.css';\n"
      "export { x } from '@scope/pkg';\n"
      "const lazy = import('./Lazy');\n"
      "import r from 'reac';\n";
  EXPECT_EQ(extract_dependencies(source),
            (std::vector<std::string>{"./Button", "../lib/format", "ui-kit/button", "./Button", "./styles.css",
                                      "@scope/pkg"}));
  // The search goes by text alone, so an import inside a comment or a string is reported too.
  EXPECT_EQ(extract_dependencies("// import from '/abs/x.js'\nconst s = \"from './c'\";"),
            (std::vector<std::string>{"/abs/x.js", "./c"}));
  EXPECT_TRUE(extract_dependencies("").empty());
}

TEST(CompileRegex, NamesTheExpressionOnFailure) {
  auto bad = compile_regex("(unclosed", "export default");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "JavaScript execution error: Failed to compile export default regex");
  auto word = compile_regex(R"(\w+)", "word");
  ASSERT_TRUE(word);
  std::vector<std::string> words;
  // Letters such as ü, ß and δ must count as word characters; matching single bytes would split
  // "grüße" into pieces.
  word->for_each_match("grüße δ 42", [&](const Regex::Groups& g) { words.emplace_back(g[0]); });
  EXPECT_EQ(words, (std::vector<std::string>{"grüße", "δ", "42"}));
}

}  // namespace
}  // namespace kelp::rsc
