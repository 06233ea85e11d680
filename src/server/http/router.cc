/*
 * Resolves a request in two steps: the path picks one route by score, then the method picks a
 * handler within it. Each distinct pattern text has one entry in the route list, and match() tries
 * them all before it looks at the method, so a method miss never falls back to a weaker pattern.
 * Parameters stay percent-encoded until a handler is chosen, so an encoded slash cannot split a
 * segment. The pointers in a Match lead into the router's own storage; adding routes or replacing
 * the fallback while one is in use would leave them dangling.
 */
#include "server/http/router.h"

#include <boost/url/pct_string_view.hpp>

namespace kelp::http {

namespace {

using boost::beast::http::verb;

// Drops one leading slash and keeps empty pieces: "/a/b/" gives "a", "b" and "", while "/" and ""
// both give one empty segment. A trailing slash thus makes a different path. The views point into
// the caller's text, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool method_accepts(MethodFilter filter, verb method) {
  switch (filter) {
    case MethodFilter::Get:
      return method == verb::get || method == verb::head;
    case MethodFilter::Post:
      return method == verb::post;
    case MethodFilter::Options:
      return method == verb::options;
    case MethodFilter::Any:
      return true;
  }
  return false;
}


struct Candidate {
  std::vector<int> score;  // per segment: 2 literal, 1 parameter, 0 wildcard
  std::vector<std::pair<std::string, std::string>> raw_params;
};

std::optional<Candidate> match_pattern(std::string_view pattern, const std::vector<std::string_view>& segments) {
  const auto parts = split_segments(pattern);
  Candidate c;
  std::size_t i = 0;
  for (; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // A wildcard takes all remaining segments and ends the match, so pattern parts after it are
    // never looked at. With "/files/{*p}", "/files/a/b" gives p = "a/b", while "/files" and
    // "/files/" leave nothing to take and do not match.
    if (part.starts_with("{*") && part.ends_with("}")) {
      std::string rest;
      for (std::size_t k = i; k < segments.size(); ++k) {
        if (k > i) rest += '/';
        rest += segments[k];
      }
      if (rest.empty()) return std::nullopt;
      c.score.push_back(0);
      c.raw_params.emplace_back(std::string(part.substr(2, part.size() - 3)), std::move(rest));
      return c;
    }
    if (i >= segments.size()) return std::nullopt;
    if (part.starts_with("{") && part.ends_with("}")) {
      if (segments[i].empty()) return std::nullopt;
      c.score.push_back(1);
      c.raw_params.emplace_back(std::string(part.substr(1, part.size() - 2)), std::string(segments[i]));
    } else {
      if (part != segments[i]) return std::nullopt;
      c.score.push_back(2);
    }
  }
  // The pattern is used up here; segments left over mean the path is longer than the pattern.
  if (i != segments.size()) return std::nullopt;
  return c;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  // Boost.URL's compiled checks read their input as a C string.
  const std::string terminated(text);
  auto view = boost::urls::make_pct_string_view(terminated);
  if (!view) return std::nullopt;
  return view->decode();
}

// Patterns are compared as text: "/a/{x}" and "/a/{y}" are two routes that tie in score, and
// match() then uses only the one added first.
void Router::add(std::string_view pattern, MethodFilter method, Handler handler) {
  for (Route& route : routes_) {
    if (route.pattern == pattern) {
      route.methods.emplace_back(method, std::move(handler));
      return;
    }
  }
  Route route{std::string(pattern), {}, {}, {}};
  route.methods.emplace_back(method, std::move(handler));
  routes_.push_back(std::move(route));
}

void Router::add(std::string_view pattern, MethodFilter method, HeadCheck check, Handler handler) {
  // The handler goes in first, so the loop below finds the route even when the pattern is new.
  // Patterns are unique in the list, so the check is moved at most once.
  add(pattern, method, std::move(handler));
  for (Route& route : routes_) {
    if (route.pattern == pattern) route.head_checks.emplace_back(method, std::move(check));
  }
}

// Call order matters: a route added later starts without the layer, whereas a method added later
// to a covered pattern is covered too.
void Router::cover_existing(HeaderLayer layer) {
  auto apply = [layer](HeaderLayers& layers) {
    (layer == HeaderLayer::Cors ? layers.cors : layers.security) = true;
  };
  for (Route& route : routes_) apply(route.layers);
  apply(fallback_layers_);
}

void Router::set_fallback(Handler handler) {
  fallback_ = std::move(handler);
  // A new fallback starts without layers, even if an earlier cover_existing() had covered the old
  // one.
  fallback_layers_ = {};
}

Router::Match Router::match(verb method, std::string_view path) const {
  const auto segments = split_segments(path);
  const Route* best = nullptr;
  std::optional<Candidate> best_candidate;
  for (const Route& route : routes_) {
    auto candidate = match_pattern(route.pattern, segments);
    if (!candidate) continue;
    // Scores compare from the left, so the first differing segment decides: for "/a/b", "/a/{x}"
    // scores {2, 1} and beats "/{y}/b" with {1, 2}. On a tie the earlier route stays.
    if (!best_candidate || candidate->score > best_candidate->score) {
      best = &route;
      best_candidate = std::move(candidate);
    }
  }

  Match match;
  if (best == nullptr) {
    match.kind = Match::Kind::Fallback;
    match.handler = fallback_ ? &*fallback_ : nullptr;
    match.layers = fallback_layers_;
    return match;
  }
  match.route = best;
  match.layers = best->layers;
  match.kind = Match::Kind::MethodNotAllowed;
  // Handlers are tried in the order they were added, so an Any added before a Post also takes
  // POST.
  for (const auto& [filter, handler] : best->methods) {
    if (method_accepts(filter, method)) {
      match.kind = Match::Kind::Handler;
      match.handler = &handler;
      break;
    }
  }
  if (match.kind != Match::Kind::Handler) return match;
  for (const auto& [filter, check] : best->head_checks) {
    if (method_accepts(filter, method)) {
      match.head_check = &check;
      break;
    }
  }
  for (auto& [name, raw] : best_candidate->raw_params) {
    auto decoded = percent_decode(raw);
    // One malformed escape, such as "%zz", turns the whole match into BadPath; the route and its
    // layers stay set for the answer.
    if (!decoded) {
      match.kind = Match::Kind::BadPath;
      match.handler = nullptr;
      return match;
    }
    match.params.emplace_back(std::move(name), std::move(*decoded));
  }
  return match;
}

std::string Router::allow_header(const Route& route) {
  std::string out;
  auto add = [&out](std::string_view m) {
    if (!out.empty()) out += ',';
    out += m;
  };
  for (const auto& [filter, handler] : route.methods) {
    switch (filter) {
      case MethodFilter::Get:
        add("GET");
        add("HEAD");
        break;
      case MethodFilter::Post:
        add("POST");
        break;
      case MethodFilter::Options:
        add("OPTIONS");
        break;
      // A route with an Any handler accepts every method, so match() never reports
      // MethodNotAllowed for it and nothing needs listing.
      case MethodFilter::Any:
        break;
    }
  }
  return out;
}

}  // namespace kelp::http
