// Route table: picks a route by path (a literal segment before a parameter,
// a parameter before a wildcard), then a handler by method. A path with a
// route but no handler for the method is answered 405 by that route; only a
// path no route matches goes to the fallback.
#pragma once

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

class Router {
 public:
  struct Route {
    std::string pattern;
    std::vector<std::pair<MethodFilter, Handler>> methods;
    HeaderLayers layers;
  };

  struct Match {
    enum class Kind { Handler, MethodNotAllowed, Fallback, BadPath };
    Kind kind = Kind::Fallback;
    const Route* route = nullptr;      // Handler and MethodNotAllowed
    const Handler* handler = nullptr;  // Handler, or the fallback when set
    std::vector<std::pair<std::string, std::string>> params;
    HeaderLayers layers;
  };

  // A pattern added again gains another method.
  void add(std::string_view pattern, MethodFilter method, Handler handler);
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
