// Single-render payloads per second for a 100-row table: from the JSON value
// the runtime hands over, from JSON text, from an already read tree, and
// from the extract script's answer as a render reads it.
#include <chrono>
#include <cstdio>
#include <string>

#include "rsc/renderer/render_result.h"
#include "wire/parse_rsc_tree.h"
#include "wire/rsc_serializer.h"
#include "util/json.h"

using namespace kelp;

namespace {

// Builds the four-part array form of an element: the "$" marker, type, key and props. A null key
// means the element has none.
json::Value element(const char* type, json::Value key, json::Object props) {
  return json::Array{"$", type, std::move(key), std::move(props)};
}

// The content depends on the row number alone, so every run measures the same tree. Row 4 has the
// key "row-4" and the cells "Item 4", 28, 5.5 and "active"; row 3 is "archived", as 3 divides
// evenly by 3.
json::Value table_tree(int rows) {
  json::Array body;
  for (int i = 0; i < rows; ++i) {
    json::Array cells;
    cells.push_back(element("td", nullptr, {{"children", "Item " + std::to_string(i)}}));
    // This cell and the next hold JSON numbers, not strings, so writing numbers is part of the
    // measured work.
    cells.push_back(element("td", nullptr, {{"children", i * 7}}));
    cells.push_back(element("td", nullptr, {{"children", i * 1.25 + 0.5}}));
    cells.push_back(element("td", nullptr, {{"children", i % 3 ? "active" : "archived"}}));
    body.push_back(element("tr", json::Value("row-" + std::to_string(i)), {{"children", std::move(cells)}}));
  }
  json::Array head{element("th", nullptr, {{"children", "Name"}}), element("th", nullptr, {{"children", "Qty"}}),
                   element("th", nullptr, {{"children", "Price"}}), element("th", nullptr, {{"children", "State"}})};
  json::Array parts{element("thead", nullptr, {{"children", element("tr", nullptr, {{"children", std::move(head)}})}}),
                    element("tbody", nullptr, {{"children", std::move(body)}})};
  return element("table", nullptr, {{"className", "data"}, {"children", std::move(parts)}});
}

// Does no warm-up of its own; main makes a shorter run first and ignores its result. 5000 calls in
// 0.25 s give 20000.
template <class F>
double per_second(int n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const json::Value tree = table_tree(100);
  const std::string text = json::to_string(tree);
  wire::RscSerializer serializer;
  // The table consists of plain HTML tags, so no element refers to this entry.
  serializer.register_client_component("Counter", "/src/components/Counter.tsx", "default");
  const std::size_t bytes = serializer.serialize_rsc_tree(tree)->size();
  // Read once outside the timing, so that rows_only covers just the writing of rows.
  const auto root = *wire::parse_rsc_tree(tree);

  const int n = 5000;
  // Adds up the payload sizes so that every result is used and the calls cannot be dropped as dead
  // code.
  std::size_t sink = 0;
  per_second(n / 10, [&] { sink += serializer.serialize_rsc_tree(tree)->size(); });  // warm up
  const double from_value = per_second(n, [&] { sink += serializer.serialize_rsc_tree(tree)->size(); });
  // Unlike from_value, each pass also parses the text, so the gap between the two figures shows
  // the price of parsing.
  const double from_text =
      per_second(n, [&] { sink += serializer.serialize_rsc_tree(*json::parse(text))->size(); });
  const double rows_only = per_second(n, [&] { sink += serializer.serialize_rsc_rows(root).size(); });
  // What a render does with the extract script's answer: its text read
  // (parsed into values, or indexed as renders do), its tree checked, the
  // payload started under the serializer's lock and written outside it.
  const std::string answer = R"({"success":true,"rsc":)" + text +
                             R"(,"debug":{"component_id":"Table","rscType":"object","hasRscData":true}})";
  // Each pass copies the answer into a new JSON string first, and that copy counts towards the
  // time. Only start_tree_payload is called on the serializer object; the check before it and the
  // finish after it are static and work from the tree and the started payload.
  const double from_parsed_answer = per_second(n, [&] {
    auto tree = rsc::extract_rsc_tree("Table", json::Value(json::String(answer)));
    auto references = wire::RscSerializer::check_tree(tree->tree);
    auto start = serializer.start_tree_payload(*references);
    sink += wire::RscSerializer::finish_tree_payload(std::move(start), tree->tree).size();
  });
  // The same steps without building JSON values. The tree is read together with its tape, so both
  // are passed to the check and to the finish, and indexed has to live until the payload is
  // written.
  const double from_indexed_answer = per_second(n, [&] {
    auto indexed = rsc::index_rsc_tree(answer);
    auto references = wire::check_rsc_tree(indexed->tape, indexed->tree);
    auto start = serializer.start_tree_payload(*references);
    sink += wire::RscSerializer::finish_tree_payload(std::move(start), indexed->tape, indexed->tree).size();
  });

  std::printf("100-row table: %zu bytes of tree JSON, %zu bytes of payload\n", text.size(), bytes);
  std::printf("serialize_rsc_tree (JSON value):    %.0f serializations/s\n", from_value);
  std::printf("parse + serialize_rsc_tree (text):  %.0f serializations/s\n", from_text);
  std::printf("serialize_rsc_rows (read tree):     %.0f serializations/s\n", rows_only);
  std::printf("answer text (%zu bytes), parsed:    %.0f serializations/s\n", answer.size(), from_parsed_answer);
  std::printf("answer text, indexed (a render):    %.0f serializations/s\n", from_indexed_answer);
  // Uses the sum one last time: the exit status is 0 when any payload bytes were produced and 1
  // when there were none.
  return sink == 0;
}
