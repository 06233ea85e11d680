// Turns a component's source into a self-registering ES module that puts its
// main export on the global object under the component id and under
// registration_key(id).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/server_error.h"
#include "util/result.h"

namespace kelp::rsc {

inline constexpr std::size_t kMaxTransformBytes = 52'428'800;

struct TransformOptions {
  // The source's file name when known: a ".ts" file is parsed without JSX,
  // so `<T>(x: T) => x` and `<string>v` keep their TypeScript meaning.
  std::optional<std::string> file_name;
  // Globals of a fresh runtime instance; the engine's built-ins are always
  // included.
  std::vector<std::string> runtime_globals;
  // Import specifiers as written -> the specifiers the module imports instead.
  std::map<std::string, std::string> import_rewrites;
};

using TransformOp = boost::asio::awaitable<Result<std::string, ServerError>>;

// Every error is JsExecution. Texts that already register themselves come
// back unchanged; texts without '<' and '>' go to wrap_non_jsx_module. The
// transpiler works on its own thread while the caller awaits.
TransformOp transform_component_source(std::string source, std::string component_id, TransformOptions options = {});

// A module of server or utility functions: keeps its own imports and
// exports and appends the registration code.
TransformOp wrap_non_jsx_module(std::string source, std::string component_id, TransformOptions options = {});

// Refuses an id that names a global a fresh runtime instance has: the
// wrapper writes globalThis[id] and re-registration deletes it.
Result<void, ServerError> check_component_id(std::string_view component_id,
                                             const std::vector<std::string>& runtime_globals = {});

}  // namespace kelp::rsc
