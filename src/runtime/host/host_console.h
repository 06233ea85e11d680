// Where the runtime host writes its "[KELP_...]" lines. The stream is fixed
// per message; tests swap the sink to capture them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace kelp::runtime {

enum class ConsoleStream { Out, Err };

// Receives one line without its line feed. Called on the JavaScript thread.
using ConsoleSink = std::function<void(ConsoleStream, std::string_view line)>;

// Writes to standard output or standard error, one flushed line each.
ConsoleSink standard_console();

class HostConsole {
 public:
  explicit HostConsole(ConsoleSink sink = standard_console()) : sink_(std::move(sink)) {}
  void out(std::string_view line) const { sink_(ConsoleStream::Out, line); }
  void err(std::string_view line) const { sink_(ConsoleStream::Err, line); }

 private:
  ConsoleSink sink_;
};

}  // namespace kelp::runtime
