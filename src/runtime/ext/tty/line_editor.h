// A small line editor for prompts on a terminal: the default text starts
// out typed, the usual editing keys work, and Esc or Ctrl+C interrupts.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelp::runtime::ext {

struct LineOutcome {
  enum class Kind { Line, EndOfInput, Interrupted };
  Kind kind = Kind::Line;
  std::string line;
};

struct LineEditorError {
  int os_error = 0;  // errno of a failed read or write; 0 for other failures
  std::string message;
};

// Shows `prompt` on `out_fd` with `initial` already entered left of the
// cursor and reads one line from `in_fd`. A terminal is put into raw mode
// for the read and restored after it; other input is read as one plain line.
// No history carries over between calls.
Result<LineOutcome, LineEditorError> read_line(int in_fd, int out_fd, std::string_view prompt,
                                               std::string_view initial);

}  // namespace kelp::runtime::ext
