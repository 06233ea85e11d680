/*
 * Runs transpiler requests one at a time on a dedicated thread and carries their results back to
 * the callers. A request becomes a closure on a mutex-guarded queue; run takes it off, hands it
 * the thread's isolate, and the closure sends its value through a one-shot channel. Blocking calls
 * wait on that channel in on_thread, while transform_component awaits it. The isolate's replies
 * are JSON text, decoded here into code, exports or a Failure.
 */
#include "runtime/transpiler/transpiler.h"

#include <future>

#include <boost/asio/use_awaitable.hpp>

#include "runtime/transpiler/transpiler_isolate.h"
#include "util/json.h"

namespace kelp::runtime::transpiler {

namespace {

namespace asio = boost::asio;

using Entry = TranspilerIsolate::Entry;

// A stage name that is neither of these, including the empty text of a missing field, counts as
// Transform.
Failure::Stage stage_of(std::string_view name) {
  if (name == "parse") return Failure::Stage::Parse;
  if (name == "analysis") return Failure::Stage::Semantic;
  return Failure::Stage::Transform;
}

// A missing key and a value that is not a string both read as empty text, so callers cannot tell
// them from a field that is really empty.
std::string text_of(const json::Object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Reads the isolate's reply to a component transform.
Result<ComponentCode, Failure> component_code(TranspilerIsolate& isolate, std::string_view source,
                                              std::string_view mode) {
  // Runs on the transpiler's thread: it calls the bundle, decodes the reply, then has V8 compile
  // the result before handing it out.
  auto out = isolate.call(Entry::TransformComponent, source, mode);
  if (!out) return Err(Failure{Failure::Stage::Transform, std::move(out).error()});
  auto parsed = json::parse(out.value());
  if (!parsed || !parsed->is_object()) return Err(Failure{Failure::Stage::Transform, "malformed transpiler reply"});
  const auto& o = parsed->get_object();
  if (auto* e = o.if_contains("error"); e && e->is_object()) {
    Failure f{stage_of(text_of(e->get_object(), "stage")), text_of(e->get_object(), "message")};
    // Prefer the engine's own words for code the analysis could not read.
    if (f.stage == Failure::Stage::Semantic)
      if (auto v8_text = isolate.module_compile_error(text_of(o, "code"))) f.message = std::move(*v8_text);
    return Err(std::move(f));
  }
  ComponentCode result;
  result.code = text_of(o, "code");
  if (auto* b = o.if_contains("generatedBytes"); b && b->is_number())
    result.generated_bytes = static_cast<std::size_t>(b->to_number<double>());
  if (auto* d = o.if_contains("defaultName"); d && d->is_string()) result.default_name = std::string(d->get_string());
  if (auto* n = o.if_contains("named"); n && n->is_array()) {
    for (const auto& item : n->get_array()) {
      if (!item.is_object()) continue;
      const auto& e = item.get_object();
      result.named.push_back({text_of(e, "name"), text_of(e, "local"), text_of(e, "kind")});
    }
  }
  // Compiling here reports code that V8 rejects as a Semantic failure now, rather than when the
  // module is loaded.
  if (auto v8_text = isolate.module_compile_error(result.code))
    return Err(Failure{Failure::Stage::Semantic, std::move(*v8_text)});
  return result;
}

}  // namespace

Result<std::unique_ptr<Transpiler>, std::string> Transpiler::start() {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Transpiler> t(new Transpiler());
  std::promise<Result<void, std::string>> ready;
  auto started = ready.get_future();
  // Queued before the thread exists, so it is the first work run takes. It captures locals by
  // reference, which works because start waits for the promise before it returns.
  t->submit([&](std::unique_ptr<TranspilerIsolate>& isolate) {
    auto created = TranspilerIsolate::create();
    if (!created) {
      ready.set_value(Err(std::move(created).error()));
      return;
    }
    isolate = std::move(created).value();
    ready.set_value(Ok{});
  });
  t->thread_ = std::thread([self = t.get()] { self->run(); });
  auto r = started.get();
  // Returning here destroys t, whose destructor stops and joins the thread.
  if (!r) return Err(std::move(r).error());
  return t;
}

template <class T>
async::OneShotReceiver<T> Transpiler::post(std::function<T(TranspilerIsolate&)> fn, T on_no_isolate) {
  struct Job {
    std::function<T(TranspilerIsolate&)> fn;
    T on_no_isolate;
    async::OneShotSender<T> reply;
  };
  auto [sender, receiver] = async::make_oneshot<T>();
  // std::function needs a copyable callable, so the closure shares the job by pointer instead of
  // holding the sender itself.
  auto job = std::make_shared<Job>(Job{std::move(fn), std::move(on_no_isolate), std::move(sender)});
  submit([job](std::unique_ptr<TranspilerIsolate>& isolate) {
    // An isolate whose heap ran out is replaced before the next request.
    if (!isolate || isolate->broken()) {
      // The old isolate goes first, so its heap is released before a new one is created. If
      // creation fails the pointer stays null and the next request tries again.
      isolate.reset();
      auto fresh = TranspilerIsolate::create();
      if (!fresh) {
        job->reply.send(std::move(job->on_no_isolate));
        return;
      }
      isolate = std::move(fresh).value();
    }
    job->reply.send(job->fn(*isolate));
  });
  return std::move(receiver);
}

template <class T>
T Transpiler::on_thread(std::function<T(TranspilerIsolate&)> fn, T on_no_isolate) {
  // A second copy of the fallback, because the first moves into the job; this one answers when the
  // channel yields no value. Never call on_thread from the transpiler's own thread: it would wait
  // for work that only that thread can run.
  T stopped = on_no_isolate;
  auto value = post<T>(std::move(fn), std::move(on_no_isolate)).receive_blocking();
  return value ? std::move(*value) : std::move(stopped);
}

Transpiler::~Transpiler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The join lasts until run has worked through what was already queued. The thread is not
  // joinable if it was never launched.
  if (thread_.joinable()) thread_.join();
}

void Transpiler::submit(Work work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void Transpiler::run() {
  // Local to this function, so the isolate is created, used and destroyed on this one thread.
  std::unique_ptr<TranspilerIsolate> isolate;
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Waking with an empty queue means stopping_ is set. Testing the queue rather than the flag
      // lets requests queued before the stop still get their answers.
      if (queue_.empty()) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so callers can queue more during a long transform.
    work(isolate);
  }
}

Result<std::string, Failure> Transpiler::transpile(std::string_view source, Syntax syntax) {
  using R = Result<std::string, Failure>;
  const std::string_view kind = syntax == Syntax::Jsx ? "jsx" : syntax == Syntax::Tsx ? "tsx" : "ts";
  return on_thread<R>(
      [&](TranspilerIsolate& isolate) -> R {
        auto out = isolate.call(Entry::TranspileModule, source, kind);
        if (!out) return Err(Failure{Failure::Stage::Transform, std::move(out).error()});
        auto parsed = json::parse(out.value());
        if (!parsed || !parsed->is_object()) return Err(Failure{Failure::Stage::Transform, "malformed transpiler reply"});
        const auto& o = parsed->get_object();
        if (auto* e = o.if_contains("error"); e && e->is_object())
          return Err(Failure{stage_of(text_of(e->get_object(), "stage")), text_of(e->get_object(), "message")});
        return text_of(o, "code");
      },
      Err(Failure{Failure::Stage::Transform, "transpiler isolate could not start"}));
}

asio::awaitable<Result<ComponentCode, Failure>> Transpiler::transform_component(
    std::string source, bool jsx, std::map<std::string, std::string> import_rewrites) {
  using R = Result<ComponentCode, Failure>;
  // The bundle takes the mode in two forms: a bare "jsx" or empty text without rewrites, or a JSON
  // object such as {"jsx":true,"imports":{"a":"b"}} with them.
  std::string mode = jsx ? "jsx" : "";
  if (!import_rewrites.empty()) {
    json::Object imports;
    for (const auto& [from, to] : import_rewrites) imports[from] = to;
    json::Object options;
    options["jsx"] = jsx;
    options["imports"] = std::move(imports);
    mode = json::to_string(json::Value(std::move(options)));
  }
  // The job owns its text: a caller cancelled meanwhile leaves it running.
  auto reply = post<R>(
      [source = std::move(source), mode = std::move(mode)](TranspilerIsolate& isolate) {
        return component_code(isolate, source, mode);
      },
      Err(Failure{Failure::Stage::Transform, "transpiler isolate could not start"}));
  auto value = co_await reply.receive();
  if (!value) co_return Err(Failure{Failure::Stage::Transform, "transpiler stopped"});
  co_return std::move(*value);
}

std::vector<std::string> Transpiler::builtin_globals() {
  // An isolate that cannot start gives an empty list, not an error.
  return on_thread<std::vector<std::string>>([](TranspilerIsolate& isolate) { return isolate.global_names(); }, {});
}

Result<Transpiler*, std::string> process_transpiler() {
  // Never destroyed: the thread may be serving a caller while the process exits.
  static const auto instance = [] () -> Result<Transpiler*, std::string> {
    auto started = Transpiler::start();
    if (!started) return Err(std::move(started).error());
    return std::move(started).value().release();
  }();
  return instance;
}

}  // namespace kelp::runtime::transpiler
