/*
 * Provides a sink that adds the line feed first, so text and line end go out in one write.
 */
#include "runtime/host/host_console.h"

#include <cstdio>
#include <string>

namespace kelp::runtime {

ConsoleSink standard_console() {
  return [](ConsoleStream stream, std::string_view line) {
    std::FILE* f = stream == ConsoleStream::Out ? stdout : stderr;
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  };
}

}  // namespace kelp::runtime
