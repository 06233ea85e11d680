/*
 * Turns one component id and its props into the text of a single-render answer. A client reference
 * is answered through the serializer, without running a script; for other components render_rsc
 * runs a preparation batch, the render script and the extract script, then hands the extract's
 * answer to map_rsc_result. The scripts pass data to each other through globals of the runtime, so
 * their order is fixed and they must share one runtime instance. They are first sent in one
 * crossing; if they ran in a newer instance, the components are loaded again and the scripts go
 * one by one.
 */
#include "rsc/renderer/render_rsc.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "rsc/renderer/client_placeholder.h"
#include "rsc/renderer/component_loading.h"
#include "rsc/renderer/registration_scripts.h"
#include "rsc/renderer/render_result.h"
#include "rsc/renderer/render_scripts.h"
#include "rsc/renderer/script_batch.h"
#include "rsc/transform/component_hash.h"
#include "runtime/host/runtime_handle.h"
#include "util/log.h"
#include "util/timeout.h"

namespace kelp::rsc {
namespace {

// Keeps `active_renders` right however the render ends.
class ActiveRender {
 public:
  // Held as a local of the render_rsc coroutine, so early error returns lower the count too.
  // Copying is deleted because a second destructor would lower it twice for one increment.
  explicit ActiveRender(RscRenderer& renderer) : renderer_(renderer) { increment_active_renders(renderer_); }
  ActiveRender(const ActiveRender&) = delete;
  ActiveRender& operator=(const ActiveRender&) = delete;
  ~ActiveRender() { decrement_active_renders(renderer_); }

 private:
  RscRenderer& renderer_;
};

// The renderer's timeout of script `name`, counted.
ServerError script_timeout(RscRenderer& renderer, const std::string& name) {
  renderer.stats->script_timeouts.fetch_add(1, std::memory_order_relaxed);
  return ServerError::js_execution(
      fmt::format("Script '{}' execution timed out after {}ms", name, renderer.settings.script_execution_timeout_ms));
}

std::string render_script_name(const std::string& id) { return "render_" + id + ".js"; }
std::string extract_script_name(const std::string& id) { return "extract_rsc_" + id + ".js"; }

// The environment script goes first because its statements raise the render nonce, by which the
// extract script later tells this render's record from an older one. Failures of the members are
// reported inside the batch's answer, which has to go through check_batch_result.
std::string preparation_batch(RscRenderer& renderer, const std::string& id) {
  std::vector<BatchMember> batch;
  batch.push_back({"clear_environment", load_environment_script(renderer, "clear_env_" + id, id)});
  batch.push_back({"detect_promises", load_isolation_script(renderer, "detect_promises_" + id, id)});
  return run_script_batch(batch);
}
// Goes into the batch's script name, so it has to match the number of members preparation_batch
// pushes.
constexpr std::size_t kPreparationMembers = 2;

// The render with one crossing per script: the batch, the render, the extract.
RendererOp<json::Value> render_in_steps(RscRenderer& renderer, const std::string& id, const std::string& hash,
                                        std::string_view props_text) {
  auto prepared = co_await execute_script_with_limit(renderer, batch_script_name(kPreparationMembers),
                                                     preparation_batch(renderer, id));
  if (!prepared) co_return Err(std::move(prepared).error());
  if (auto checked = check_batch_result(std::move(prepared).value()); !checked)
    co_return Err(std::move(checked).error());
  // A restart still under way when the render began (a runaway script that
  // was just stopped) shows only now that the batch has run in the new instance.
  if (auto reloaded = co_await reload_after_restart(renderer); !reloaded) co_return Err(std::move(reloaded).error());

  // The render function is async: without waiting for its promise, the extract script could run
  // before the record is stored.
  auto rendered = co_await execute_script_with_limit(renderer, render_script_name(id),
                                                     build_component_render_script(id, hash, props_text),
                                                     /*await_result=*/true);
  if (!rendered) co_return Err(std::move(rendered).error());

  // The render's own answer is dropped. A component that throws still resolves its promise, and
  // its message arrives here as an error record that map_rsc_result turns into the failure.
  co_return co_await execute_script_with_limit(renderer, extract_script_name(id),
                                               load_extract_script(renderer, "extract_rsc_" + id, id));
}

// The same three scripts in one crossing. Nothing answers when the scripts
// ran in an instance newer than `generation` (a restart was under way when
// the render began): the components must be loaded again first.
RendererOp<std::optional<json::Value>> render_in_one_crossing(RscRenderer& renderer, const std::string& id,
                                                              const std::string& hash, std::string_view props_text,
                                                              std::uint64_t generation) {
  // Names and steps are matched by position: a timed-out index of 1 picks the render script's
  // name, so a new step needs its name at the same place.
  std::vector<std::string> names{batch_script_name(kPreparationMembers), render_script_name(id),
                                 extract_script_name(id)};
  std::vector<runtime::SequenceStep> steps;
  steps.push_back({names[0], preparation_batch(renderer, id), std::nullopt,
                   [](const json::Value& answer) { return check_batch_result(answer).has_value(); }});
  steps.push_back({names[1], build_component_render_script(id, hash, props_text), renderer.runtime.timeout_ms});
  steps.push_back({names[2], load_extract_script(renderer, "extract_rsc_" + id, id)});
  auto outcome = co_await runtime::execute_script_sequence_with_timeout(renderer.runtime, std::move(steps),
                                                                        renderer.settings.script_execution_timeout_ms);
  if (outcome.timed_out) co_return Err(script_timeout(renderer, names[*outcome.timed_out]));
  // Has to come before the answers are read, since errors from an instance without the loaded
  // components would otherwise end a render that can still succeed after a reload.
  if (outcome.generation && *outcome.generation != generation) co_return std::nullopt;
  auto& answers = outcome.answers;
  if (answers.empty()) co_return Err(ServerError::js_runtime("JS executor failed to respond"));
  if (!answers[0]) co_return Err(std::move(answers[0]).error());
  if (auto checked = check_batch_result(std::move(answers[0]).value()); !checked)
    co_return Err(std::move(checked).error());
  // Starts at 1 because answers[0] has already been checked and moved from.
  for (std::size_t i = 1; i < answers.size(); ++i)
    if (!answers[i]) co_return Err(std::move(answers[i]).error());
  // Comes after the error checks, so that a sequence cut short by a failing step reports that
  // step's error; only a short list without errors counts as no response.
  if (answers.size() != names.size()) co_return Err(ServerError::js_runtime("JS executor failed to respond"));
  co_return std::optional<json::Value>(std::move(answers.back()).value());
}

}  // namespace

RendererOp<json::Value> execute_script_with_limit(RscRenderer& renderer, std::string name, std::string script,
                                                  bool await_result) {
  const std::uint64_t limit = renderer.settings.script_execution_timeout_ms;
  // The runtime's own limit stays the handle's; ours races it. Abandoning
  // the wait stops the script on the JavaScript thread.
  auto run = await_result ? runtime::execute_awaited_script_with_timeout(renderer.runtime, name, std::move(script))
                          : runtime::execute_script_with_timeout(renderer.runtime, name, std::move(script));
  // The setting is unsigned but milliseconds count in a signed type: unclamped, a limit of 2^64-1
  // would become -1 ms.
  constexpr auto max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  auto result = co_await async::with_timeout(std::move(run), std::chrono::milliseconds(std::min(limit, max)));
  // An empty result means the renderer's limit expired. Otherwise it holds the script's own
  // Result, whose error passes through unchanged and is not counted as a timeout here.
  if (!result) co_return Err(script_timeout(renderer, name));
  co_return std::move(*result);
}

// The registry lock is still held when the serializer lock is taken, which fixes the order of the
// two. A caller must hold neither mutex, as they are not recursive.
bool is_client_reference(RscRenderer& renderer, std::string_view component_id) {
  log::info(kRendererLog, "Checking if component '{}' is a client reference", component_id);
  std::lock_guard registry(renderer.registry->mutex);
  if (renderer.registry->registry.is_client_component(component_id)) {
    log::info(kRendererLog, "Component '{}' found in component registry as client reference", component_id);
    return true;
  }
  std::lock_guard serializer(renderer.serializer->mutex);
  const bool registered = renderer.serializer->serializer.has_client_component(component_id);
  log::info(kRendererLog, "Component '{}' serializer registration status: {}", component_id, registered);
  return registered;
}

std::string render_client_reference(RscRenderer& renderer, std::string_view component_id,
                                    const std::optional<std::string>& props) {
  log::info(kRendererLog, "Handling client reference for component: {}", component_id);
  const wire::ClientElement element = wire::new_client_element(component_id, client_reference_props(props));
  std::string payload;
  {
    std::lock_guard serializer(renderer.serializer->mutex);
    payload = renderer.serializer->serializer.serialize_client_reference_rows(element);
  }
  return client_reference_placeholder(component_id, payload);
}

Result<std::string, ServerError> map_rsc_result(RscRenderer& renderer, std::string_view component_id,
                                                json::Value answer) {
  // Reading the answer's text, checking its tree and writing the rows happen
  // outside every lock; the serializer is held only while the payload's
  // client references are registered and their import rows numbered.
  if (const json::String* text = answer.if_string()) {
    // `text` points into `answer`, so the answer may be moved only after this branch. If the index
    // or the tree check refuses it, nothing has been registered yet, and the parsing path below
    // starts over and supplies any error.
    if (auto indexed = index_rsc_tree(*text)) {
      if (auto references = wire::check_rsc_tree(indexed->tape, indexed->tree)) {
        wire::RscSerializer::TreePayloadStart start;
        {
          std::lock_guard serializer(renderer.serializer->mutex);
          start = renderer.serializer->serializer.start_tree_payload(*references);
        }
        // A static function: what it needs from the serializer is already in `start`, so the rows
        // can be written after the lock is released.
        return wire::RscSerializer::finish_tree_payload(std::move(start), indexed->tape, indexed->tree,
                                                  indexed->generated_keys);
      }
    }
  }
  // Answers the index does not take, errors included, are parsed.
  auto tree = extract_rsc_tree(component_id, std::move(answer));
  if (!tree) return Err(std::move(tree).error());
  auto references = wire::RscSerializer::check_tree(tree->tree);
  if (!references) return Err(ServerError::js_execution("Failed to serialize RSC data: " + references.error()));
  wire::RscSerializer::TreePayloadStart start;
  {
    std::lock_guard serializer(renderer.serializer->mutex);
    start = renderer.serializer->serializer.start_tree_payload(*references);
  }
  return wire::RscSerializer::finish_tree_payload(std::move(start), tree->tree, tree->generated_keys);
}

// The script depends on the component id alone, so it can be cached, unlike the render call, which
// carries the props. The key must differ for each id, or one component's script would be returned
// for another.
std::string load_extract_script(RscRenderer& renderer, const std::string& cache_key, std::string_view component_id) {
  if (auto cached = get_cached_script(renderer, cache_key)) return std::move(*cached);
  std::string script = build_extract_script(component_id);
  store_cached_script(renderer, cache_key, script);
  return script;
}

RendererOp<std::string> render_rsc(RscRenderer& renderer, std::string component_id,
                                   std::optional<std::string> props, std::function<void()> runtime_done) {
  ActiveRender active(renderer);
  const auto start = std::chrono::steady_clock::now();
  if (!renderer.initialized) co_return Err(ServerError::internal("ReactDOMServer not initialized"));

  const std::string& id = component_id;
  log::info(kRendererLog, "Checking if component '{}' is a client reference", id);
  // Asked before the registration check, so that an id known only to the serializer gets its
  // placeholder rather than a not-found error. This return skips record_render and runtime_done,
  // as do the error returns below, so a caller must not wait for runtime_done alone.
  if (is_client_reference(renderer, id)) {
    log::info(kRendererLog, "Component '{}' is a client reference, handling as such", id);
    co_return render_client_reference(renderer, id, props);
  }
  log::info(kRendererLog, "Component '{}' is not a client reference, proceeding with RSC rendering", id);
  if (!is_component_registered(renderer, id)) co_return Err(ServerError::not_found("Component not found: " + id));
  // Read before the reload, so that a restart during the reload shows up as a newer generation in
  // render_in_one_crossing. Read afterwards, it could match an instance whose components are
  // missing.
  const std::uint64_t generation = renderer.runtime.current_generation();
  // A restarted runtime lost every loaded module; they are loaded again first.
  if (auto reloaded = co_await reload_after_restart(renderer); !reloaded) co_return Err(std::move(reloaded).error());

  const std::string hash = component_hash(id);
  const std::string_view props_text = render_props_text(props);
  auto extracted = co_await render_in_one_crossing(renderer, id, hash, props_text, generation);
  if (!extracted) co_return Err(std::move(extracted).error());
  std::optional<json::Value> answer = std::move(extracted).value();
  // No answer means the sequence ran in a newer instance, so its outcome is thrown away. The step
  // path compares no generation and instead calls reload_after_restart once its batch has run.
  if (!answer) {
    if (auto reloaded = co_await reload_after_restart(renderer); !reloaded) co_return Err(std::move(reloaded).error());
    auto again = co_await render_in_steps(renderer, id, hash, props_text);
    if (!again) co_return Err(std::move(again).error());
    answer = std::move(again).value();
  }

  // Reached once an extract answer exists, even one that records a component's error, so such
  // renders count as completed. The time covers reloads and scripts but not the writing of rows.
  record_render(renderer, std::chrono::steady_clock::now() - start);
  if (runtime_done) runtime_done();
  co_return map_rsc_result(renderer, id, std::move(*answer));
}

}  // namespace kelp::rsc
