// The transpiler service: one V8 isolate on its own thread running a
// TypeScript/JSX transpiler written in JavaScript. Callers on any thread
// queue a request; coroutines await its reply, other callers block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/oneshot.h"
#include "util/result.h"

namespace kelp::runtime::transpiler {

class TranspilerIsolate;

enum class Syntax { TypeScript, Tsx, Jsx };

struct Failure {
  enum class Stage { Parse, Transform, Semantic };
  Stage stage;
  std::string message;
};

struct Export {
  std::string name;   // the exported name
  std::string local;  // the module-scope binding that holds it
  std::string kind;   // "function", "class", "const", "let", "var" or "specifier"
};

// A component source as plain JavaScript, with its exports found by a parser.
struct ComponentCode {
  std::string code;
  std::size_t generated_bytes = 0;  // the transpiler's output, before the edits
  std::optional<std::string> default_name;  // a module-scope binding
  std::vector<Export> named;                // in source order
};

class Transpiler {
 public:
  // Starts the thread and waits until the isolate is ready.
  static Result<std::unique_ptr<Transpiler>, std::string> start();
  ~Transpiler();
  Transpiler(const Transpiler&) = delete;
  Transpiler& operator=(const Transpiler&) = delete;

  // Types removed (imports used only as types with them); JSX, where the
  // syntax has it, through React.createElement and React.Fragment.
  Result<std::string, Failure> transpile(std::string_view source, Syntax syntax);
  // Types removed; JSX through the automatic runtime of "react"; "use server"
  // directives commented out; an anonymous default export bound to
  // __kelp_default. The result compiles as a module.
  // `import_rewrites` maps import specifiers as written to the ones the
  // module imports instead (import and export-from declarations).
  // The awaiting thread is free meanwhile; the reply resumes the caller on
  // its own executor.
  boost::asio::awaitable<Result<ComponentCode, Failure>> transform_component(
      std::string source, bool jsx, std::map<std::string, std::string> import_rewrites = {});
  // Globals of a bare JavaScript context, inherited ones included.
  std::vector<std::string> builtin_globals();

 private:
  using Work = std::function<void(std::unique_ptr<TranspilerIsolate>&)>;
  Transpiler() = default;
  void run();
  void submit(Work work);
  // Queues `fn` to run on the thread with a working isolate; its value, or
  // `on_no_isolate`, arrives through the receiver.
  template <class T>
  async::OneShotReceiver<T> post(std::function<T(TranspilerIsolate&)> fn, T on_no_isolate);
  // post, then blocks the calling thread until the value arrives.
  template <class T>
  T on_thread(std::function<T(TranspilerIsolate&)> fn, T on_no_isolate);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's transpiler, started on first use and kept for the life of
// the process (like the V8 platform it runs on).
Result<Transpiler*, std::string> process_transpiler();

}  // namespace kelp::runtime::transpiler
