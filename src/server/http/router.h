// Route table: picks a route by path (a literal segment before a parameter,
// a parameter before a wildcard), then a handler by method. A path with a
// route but no handler for the method is answered 405 by that route; only a
// path no route matches goes to the fallback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "server/http/request.h"

namespace kelp::http {

enum class MethodFilter { Get, Post, Options, Any };  // Get also answers HEAD

// The response-header layers a route or the fallback sits under.
struct HeaderLayers {
  bool cors = false;
  bool security = false;
};

enum class HeaderLayer { Cors, Security };

// Looks at a request's head before its body is read; an answer refuses the
// request there, and its body is never read.
using HeadCheck = std::function<std::optional<Response>(const Request& head)>;

// Percent-decodes one path text; nothing when its escapes are malformed.
std::optional<std::string> percent_decode(std::string_view text);

class Router {
 public:
  struct Route {
    std::string pattern;
    std::vector<std::pair<MethodFilter, Handler>> methods;
    HeaderLayers layers;
    std::vector<std::pair<MethodFilter, HeadCheck>> head_checks;
  };

  struct Match {
    enum class Kind { Handler, MethodNotAllowed, Fallback, BadPath };
    Kind kind = Kind::Fallback;
    const Route* route = nullptr;      // Handler and MethodNotAllowed
    const Handler* handler = nullptr;  // Handler, or the fallback when set
    std::vector<std::pair<std::string, std::string>> params;
    HeaderLayers layers;
    const HeadCheck* head_check = nullptr;  // Handler only, when the route has one
  };

  // A pattern added again gains another method.
  void add(std::string_view pattern, MethodFilter method, Handler handler);
  // The same, with a check of the request's head before its body is read.
  void add(std::string_view pattern, MethodFilter method, HeadCheck check, Handler handler);
  // Puts the layer over every route (and the fallback) that exists now.
  void cover_existing(HeaderLayer layer);
  void set_fallback(Handler handler);

  // `path` is the request target's path, still percent-encoded.
  Match match(boost::beast::http::verb method, std::string_view path) const;

  // "GET,HEAD" for the 405 answer's Allow header.
  static std::string allow_header(const Route& route);

 private:
  std::vector<Route> routes_;
  std::optional<Handler> fallback_;
  HeaderLayers fallback_layers_;
};

}  // namespace kelp::http
