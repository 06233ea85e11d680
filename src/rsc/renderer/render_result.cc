#include "rsc/renderer/render_result.h"

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "wire/parse_rsc_tree.h"

namespace kelp::rsc {
namespace {

// An element takes up to three JSON levels (its array, its props, a list of
// children), so the tree reader's own cap is the one that speaks for any
// tree it would refuse; the parser only stops text far deeper than that.
constexpr std::size_t kMaxAnswerDepth = 3 * wire::kMaxTreeDepth + 2;

ServerError empty_result(std::string_view id) {
  return ServerError::js_execution(
      fmt::format("Empty RSC result for component '{}'. Component may have failed to render properly.", id));
}

}  // namespace

Result<RscAnswerTree, ServerError> extract_rsc_tree(std::string_view component_id, json::Value answer) {
  if (answer.is_string()) {
    const json::String& text = answer.get_string();
    if (text.empty()) return Err(empty_result(component_id));
    // An arena: the answer is read once and dropped whole.
    auto parsed = json::parse(std::string_view(text), kMaxAnswerDepth,
                              boost::json::make_shared_resource<boost::json::monotonic_resource>());
    if (!parsed) return Err(ServerError::js_execution("Failed to parse RSC result: " + parsed.error().to_string()));
    answer = std::move(parsed).value();
  }
  json::Object* record = answer.if_object();
  if (!record) return Err(empty_result(component_id));

  if (const auto* error = record->if_contains("error"); error && error->is_bool() && error->get_bool()) {
    const auto* message = record->if_contains("message");
    return Err(ServerError::js_execution(
        fmt::format("RSC rendering error for component '{}': {}", component_id,
                    message && message->is_string() ? std::string_view(message->get_string())
                                                    : std::string_view("Unknown RSC error"))));
  }
  if (auto* rsc = record->if_contains("rsc")) {
    const auto* keys = record->if_contains("generatedKeys");
    return RscAnswerTree{std::move(*rsc), keys && keys->is_bool() && keys->get_bool()};
  }
  return Err(ServerError::js_execution(fmt::format("No RSC data found in result for component '{}'", component_id)));
}

std::optional<IndexedRscTree> index_rsc_tree(std::string_view text) {
  auto tape = json::Tape::index(text, kMaxAnswerDepth);
  if (!tape || (*tape)[0].kind != json::TapeEntry::Kind::Object) return std::nullopt;
  if (const std::uint32_t error = tape->member(0, "error"); error && (*tape)[error].kind == json::TapeEntry::Kind::True)
    return std::nullopt;
  const std::uint32_t tree = tape->member(0, "rsc");
  if (!tree) return std::nullopt;
  const std::uint32_t keys = tape->member(0, "generatedKeys");
  const bool generated_keys = keys && (*tape)[keys].kind == json::TapeEntry::Kind::True;
  return IndexedRscTree{std::move(*tape), tree, generated_keys};
}

}  // namespace kelp::rsc
