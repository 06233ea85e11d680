#include "server/http/render_props.h"

#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

#include "util/json.h"

namespace kelp::http {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> normalise_render_props(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  const std::string_view text = trim(*raw);
  if (text.empty() || text == "{}") return std::nullopt;
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return json::to_string(value.value());
}

std::optional<std::string> props_query_parameter(std::string_view query) {
  // Pairs are split on the encoded text and each value decoded once, '+'
  // first turned into an escaped space.
  // Boost.URL's compiled parser reads its input as a C string.
  const std::string terminated(query);
  auto params = boost::urls::parse_query(terminated);
  if (!params) return std::nullopt;
  for (auto param : *params) {
    if (param.key != "props") continue;
    std::string value(param.value.data(), param.value.size());
    std::string spaced;
    spaced.reserve(value.size());
    for (char c : value) spaced += c == '+' ? std::string("%20") : std::string(1, c);
    auto text = boost::urls::make_pct_string_view(spaced);
    if (!text) return std::nullopt;
    return text->decode();
  }
  return std::nullopt;
}

}  // namespace kelp::http
