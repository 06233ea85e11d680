/*
 * Turns component source into JavaScript that registers itself. A source first passes the size and
 * id checks, then takes one of three ways: returned as it is, wrapped as a plain module, or
 * transpiled and wrapped as a component. Both wrapping ways go through the same transpile step and
 * differ in the JSX setting, the error texts and the wrapper. Failures travel back as results, not
 * exceptions.
 */
#include "rsc/transform/component_transform.h"

#include <algorithm>

#include <fmt/format.h>

#include "rsc/transform/component_hash.h"
#include "rsc/transform/wrapper_text.h"
#include "runtime/transpiler/transpiler.h"

namespace kelp::rsc {

namespace {

namespace tp = runtime::transpiler;

struct StageTexts {
  std::string_view parse, semantic, transform, subject;
};
constexpr StageTexts kComponentTexts{"JSX parsing failed", "Semantic analysis failed", "JSX transformation failed",
                                     "component"};
constexpr StageTexts kModuleTexts{"TypeScript parsing failed", "Semantic analysis failed",
                                  "TypeScript transformation failed", "module"};

// A stage other than Parse or Semantic gets the transform text. A parse failure of component Card
// reads "JSX parsing failed for component 'Card':" with the transpiler's message on the next line.
ServerError stage_error(const StageTexts& texts, std::string_view id, const tp::Failure& f) {
  const auto head = f.stage == tp::Failure::Stage::Parse      ? texts.parse
                    : f.stage == tp::Failure::Stage::Semantic ? texts.semantic
                                                              : texts.transform;
  return ServerError::js_execution(fmt::format("{} for {} '{}':\n{}", head, texts.subject, id, f.message));
}

// `id` and `texts` are borrowed across the suspension, so the caller must await this in place and
// keep both alive. The callers here pass their own component_id, which lives in their coroutine
// frame, and a namespace constant.
boost::asio::awaitable<Result<tp::ComponentCode, ServerError>> transpile(std::string source, std::string_view id,
                                                                         bool jsx, const StageTexts& texts,
                                                                         std::map<std::string, std::string> rewrites) {
  auto service = tp::process_transpiler();
  if (!service) co_return Err(ServerError::js_execution("Transpiler unavailable: " + service.error()));
  auto out = co_await service.value()->transform_component(std::move(source), jsx, std::move(rewrites));
  if (!out) co_return Err(stage_error(texts, id, out.error()));
  co_return std::move(out).value();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Either marker comment is enough alone; the two global names count only together, since a source
// may mention one of them for other reasons.
bool registers_itself(std::string_view source) {
  return contains(source, "// Self-registering Production Component:") ||
         contains(source, "// Self-registering Non-JSX Module:") ||
         (contains(source, "globalThis.__rsc_functions") && contains(source, "globalThis.__kelp_manual_register"));
}

// Without a file name JSX stays on. The compare ignores case, so "Util.TS" turns JSX off, while
// "Card.tsx" keeps it because it does not end in ".ts".
bool parse_without_jsx(const std::optional<std::string>& file_name) {
  if (!file_name) return false;
  std::string lower = *file_name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".ts") || lower.ends_with(".mts") || lower.ends_with(".cts");
}

const std::vector<std::string>& builtin_globals() {
  // The engine's own globals do not change within a process.
  static const std::vector<std::string> names = [] {
    auto service = tp::process_transpiler();
    return service ? service.value()->builtin_globals() : std::vector<std::string>{};
  }();
  return names;
}

}  // namespace

// Compares whole names and respects case. Both lists are searched because the runtime's own
// globals are not among the engine's.
Result<void, ServerError> check_component_id(std::string_view component_id,
                                             const std::vector<std::string>& runtime_globals) {
  const auto& builtins = builtin_globals();
  const bool reserved = std::find(builtins.begin(), builtins.end(), component_id) != builtins.end() ||
                        std::find(runtime_globals.begin(), runtime_globals.end(), component_id) != runtime_globals.end();
  if (reserved)
    return Err(ServerError::js_execution(
        fmt::format("Component id '{}' names a global of the runtime and cannot be registered", component_id)));
  return Ok{};
}

TransformOp transform_component_source(std::string source, std::string component_id, TransformOptions options) {
  if (source.size() > kMaxTransformBytes)
    co_return Err(ServerError::js_execution(fmt::format(
        "JSX input too large to process safely: {} bytes (max: {} bytes)", source.size(), kMaxTransformBytes)));
  // Runs before the self-registration test, so a reserved id is refused even for source that would
  // be returned unchanged.
  if (auto ok = check_component_id(component_id, options.runtime_globals); !ok) co_return Err(std::move(ok).error());
  if (registers_itself(source)) co_return std::move(source);
  // A cheap text test, not a parse: `() => 1` contains '>' and so takes the component path even
  // without JSX.
  if (!contains(source, "<") && !contains(source, ">"))
    co_return co_await wrap_non_jsx_module(std::move(source), std::move(component_id), std::move(options));

  const bool jsx = !parse_without_jsx(options.file_name);
  auto code = co_await transpile(std::move(source), component_id, jsx, kComponentTexts,
                                 std::move(options.import_rewrites));
  if (!code) co_return Err(std::move(code).error());
  // The transpiler's output and the post-processed code are measured separately, so the error
  // tells which step grew too large. Exactly kMaxTransformBytes still passes.
  if (code->generated_bytes > kMaxTransformBytes)
    co_return Err(ServerError::js_execution(fmt::format("Transformed JavaScript too large: {} bytes (max: {} bytes)",
                                                        code->generated_bytes, kMaxTransformBytes)));
  if (code->code.size() > kMaxTransformBytes)
    co_return Err(ServerError::js_execution(
        fmt::format("Final JavaScript too large after post-processing: {} bytes (max: {} bytes)", code->code.size(),
                    kMaxTransformBytes)));
  co_return component_wrapper(component_id, code.value());
}

// JSX is off whatever options.file_name says. The size and id checks run in
// transform_component_source before it hands over, not here.
TransformOp wrap_non_jsx_module(std::string source, std::string component_id, TransformOptions options) {
  auto code = co_await transpile(std::move(source), component_id, false, kModuleTexts,
                                 std::move(options.import_rewrites));
  if (!code) co_return Err(std::move(code).error());
  co_return non_jsx_wrapper(component_id, code.value());
}

}  // namespace kelp::rsc
