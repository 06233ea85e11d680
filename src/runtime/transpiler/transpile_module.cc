/*
 * Turns a module's source into JavaScript, choosing the path by the media type of its name. Plain
 * JavaScript returns at once, and unsupported types and names that are not absolute URLs are
 * refused before the shared transpiler is asked for. The remaining sources go to that service,
 * which blocks the caller until its thread has answered. The text variant and the hook are layers
 * over transpile_module that keep only the error's message.
 */
#include "runtime/transpiler/transpile_module.h"

#include <boost/url/parse.hpp>

#include "runtime/transpiler/media_type.h"
#include "runtime/transpiler/transpiler.h"

namespace kelp::runtime {

namespace {

using transpiler::MediaType;

TranspileError invalid_input(std::string message) {
  return {TranspileError::Kind::InvalidInput, "TypeError", std::move(message)};
}

}  // namespace

Result<TranspiledModule, TranspileError> transpile_module(std::string_view name, std::string_view source) {
  const MediaType type = transpiler::media_type_of(name);
  // This comes before the URL check, so "src/a.js" passes through while "src/a.ts" fails below for
  // want of a scheme.
  if (type == MediaType::JavaScript || type == MediaType::Mjs) return TranspiledModule{std::string(source), {}};
  // Mts, Cts and the declaration types are refused here as well, although they are TypeScript by
  // extension.
  if (type != MediaType::Jsx && type != MediaType::TypeScript && type != MediaType::Tsx)
    return Err(invalid_input("Unsupported media type for transpilation: " +
                             std::string(transpiler::media_type_name(type)) + " for file " + std::string(name)));
  if (!boost::urls::parse_absolute_uri(name))
    return Err(TranspileError{TranspileError::Kind::Transpile, "Error", "invalid module name url"});
  auto service = transpiler::process_transpiler();
  if (!service) return Err(TranspileError{TranspileError::Kind::Transpile, "Error", service.error()});
  const auto syntax = type == MediaType::Jsx   ? transpiler::Syntax::Jsx
                      : type == MediaType::Tsx ? transpiler::Syntax::Tsx
                                               : transpiler::Syntax::TypeScript;
  auto out = service.value()->transpile(source, syntax);
  if (!out) {
    // Only the parse stage keeps its own kind; Transform and Semantic failures both become
    // Transpile.
    const auto kind = out.error().stage == transpiler::Failure::Stage::Parse ? TranspileError::Kind::Parse
                                                                             : TranspileError::Kind::Transpile;
    return Err(TranspileError{kind, "Error", std::move(out.error().message)});
  }
  return TranspiledModule{std::move(out).value(), {}};
}

Result<std::string, std::string> transpile_module_text(std::string_view name, std::string_view source) {
  auto out = transpile_module(name, source);
  if (!out) return Err(std::move(out.error().message));
  return std::move(out.value().code);
}

std::function<Result<std::string, std::string>(std::string_view, std::string_view)> extension_source_hook() {
  return [](std::string_view name, std::string_view source) -> Result<std::string, std::string> {
    // Checked ahead of the media type, so here even plain JavaScript needs an absolute URL.
    if (auto url = boost::urls::parse_absolute_uri(name); !url)
      return Err("Failed to parse module specifier '" + std::string(name) + "': " + url.error().message());
    return transpile_module_text(name, source);
  };
}

}  // namespace kelp::runtime
