/*
 * Reads one line from a descriptor, with editing when it is a terminal and as plain bytes
 * otherwise. For a terminal, a guard holds raw mode while the edit loop takes one key at a time,
 * changes an EditBuffer and redraws the whole line from it. Input is read a byte at a time without
 * a buffer of its own, so whatever follows the line's end stays queued for the next reader. Failed
 * system calls come back as errors carrying errno, while end of input and interruption are
 * ordinary outcomes.
 */
#include "runtime/ext/tty/line_editor.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kelp::runtime::ext {
namespace {

// How long a byte after Esc may take to count as part of a key sequence.
constexpr int kKeySequenceTimeoutMs = 1;

LineEditorError os_failure(int err) { return {err, std::strerror(err)}; }

// Restores the terminal's mode when the read ends, however it ends.
class RawModeGuard {
 public:
  explicit RawModeGuard(int fd) : fd_(fd) {}
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  // When tcgetattr failed, saved_ is empty and there is no mode to put back.
  ~RawModeGuard() {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &*saved_);
  }

  Result<void, LineEditorError> enter() {
    termios mode{};
    if (::tcgetattr(fd_, &mode) != 0) return Err(os_failure(errno));
    // Saved before the new mode is applied, so the destructor also restores it when tcsetattr
    // reports a failure.
    saved_ = mode;
    // With ICRNL off Enter arrives as '\r', and with ISIG off Ctrl+C arrives as byte 0x03 instead
    // of raising a signal; edit_line relies on both.
    mode.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    mode.c_cflag |= CS8;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    // read blocks until one byte is there and has no timeout, so a result of 0 means end of input
    // rather than a pause in typing.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    // TCSANOW: input typed ahead of the prompt stays queued.
    if (::tcsetattr(fd_, TCSANOW, &mode) != 0) return Err(os_failure(errno));
    return {};
  }

 private:
  int fd_;
  std::optional<termios> saved_;
};

// A write may take only part of the text, so the loop drops what was taken and goes on: if 4 of 10
// bytes are written, the next call starts at the fifth. Empty text succeeds without a write.
Result<void, LineEditorError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_failure(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One byte; none at end of input.
Result<std::optional<unsigned char>, LineEditorError> read_byte(int fd) {
  unsigned char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return std::optional<unsigned char>(c);
    if (n == 0) return std::optional<unsigned char>();
    if (errno == EINTR) continue;
    // A hung-up terminal reads as end of input.
    if (errno == EIO) return std::optional<unsigned char>();
    return Err(os_failure(errno));
  }
}

// A signal restarts the full timeout. A poll error, or a hang-up with no data left to read, counts
// as no byte.
bool byte_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN) != 0;
}

// The line as characters (one UTF-8 sequence each) with a cursor.
class EditBuffer {
 public:
  explicit EditBuffer(std::string_view initial) {
    for (std::size_t i = 0; i < initial.size();) {
      // Only the lead byte decides the length, and substr stops at the end of the text, so a
      // cut-off last sequence is kept as a shorter character. "aé" is three bytes but gives two
      // characters, with the cursor at 2.
      std::size_t len = sequence_length(static_cast<unsigned char>(initial[i]));
      chars_.emplace_back(initial.substr(i, len));
      i += len;
    }
    cursor_ = chars_.size();
  }

  static std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
  }

  bool empty() const { return chars_.empty(); }
  // The character goes in at the old cursor position, and the cursor ends up just after it.
  void insert(std::string ch) { chars_.insert(chars_.begin() + static_cast<long>(cursor_++), std::move(ch)); }
  void backspace() {
    if (cursor_ > 0) chars_.erase(chars_.begin() + static_cast<long>(--cursor_));
  }
  void erase_at_cursor() {
    if (cursor_ < chars_.size()) chars_.erase(chars_.begin() + static_cast<long>(cursor_));
  }
  void left() { cursor_ -= cursor_ > 0 ? 1 : 0; }
  void right() { cursor_ += cursor_ < chars_.size() ? 1 : 0; }
  void home() { cursor_ = 0; }
  void end() { cursor_ = chars_.size(); }
  void kill_to_end() { chars_.resize(cursor_); }
  void kill_to_start() {
    chars_.erase(chars_.begin(), chars_.begin() + static_cast<long>(cursor_));
    cursor_ = 0;
  }
  std::size_t cursor() const { return cursor_; }
  std::string text() const {
    std::string out;
    for (const auto& c : chars_) out += c;
    return out;
  }

 private:
  std::vector<std::string> chars_;
  // Counts characters, not bytes, and stays within 0 to chars_.size(). The moves and erasures
  // check these bounds because the iterator arithmetic depends on them.
  std::size_t cursor_ = 0;
};

// Skips UTF-8 continuation bytes (10xxxxxx), so each code point counts as one column: "é>" is
// three bytes and gives 2.
std::size_t columns_of(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Redraws from column 0 and erases what a longer previous line left behind, then places the cursor
// by moving right from the start. With prompt "> ", text "abc" and the cursor after "a", the
// column is 2 + 1 = 3.
Result<void, LineEditorError> refresh(int out_fd, std::string_view prompt, const EditBuffer& buffer) {
  std::string screen = "\r";
  screen += prompt;
  screen += buffer.text();
  screen += "\x1b[K\r";
  std::size_t column = columns_of(prompt) + buffer.cursor();
  // Terminals treat a movement count of 0 as 1, so the move is left out when the cursor belongs in
  // the first column.
  if (column > 0) screen += "\x1b[" + std::to_string(column) + "C";
  return write_all(out_fd, screen);
}

// The rest of a key sequence after "Esc [" or "Esc O": parameters up to the
// final byte.
Result<std::string, LineEditorError> read_sequence(int in_fd) {
  std::string seq;
  while (byte_within(in_fd, kKeySequenceTimeoutMs)) {
    auto b = read_byte(in_fd);
    if (!b) return Err(b.error());
    if (!*b) break;
    seq.push_back(static_cast<char>(**b));
    // Digits and semicolons lie below 0x40 and are collected; for Delete, '3' is kept and '~'
    // (0x7E) ends the sequence, giving "3~". If the bytes stop early, the partial text is
    // returned.
    if (**b >= 0x40 && **b <= 0x7E) break;
  }
  return seq;
}

// The introducer is already gone, so "Esc [ C" and "Esc O C" act alike. Unlisted sequences, such
// as the up and down arrows, leave the buffer unchanged.
void apply_sequence(EditBuffer& buffer, std::string_view seq) {
  if (seq == "C")
    buffer.right();
  else if (seq == "D")
    buffer.left();
  else if (seq == "H" || seq == "1~")
    buffer.home();
  else if (seq == "F" || seq == "4~")
    buffer.end();
  else if (seq == "3~")
    buffer.erase_at_cursor();
}

// Expects the terminal to be in raw mode already; read_line sees to that.
Result<LineOutcome, LineEditorError> edit_line(int in_fd, int out_fd, std::string_view prompt,
                                               std::string_view initial) {
  EditBuffer buffer(initial);
  if (auto r = refresh(out_fd, prompt, buffer); !r) return Err(r.error());
  for (;;) {
    auto byte = read_byte(in_fd);
    if (!byte) return Err(byte.error());
    // Text typed before the end of input still counts as a line.
    if (!*byte) {
      if (buffer.empty()) return LineOutcome{LineOutcome::Kind::EndOfInput, {}};
      break;
    }
    unsigned char c = **byte;
    // Tested ahead of the switch because a break inside the switch would only leave the switch,
    // not the loop.
    if (c == '\r' || c == '\n') break;
    switch (c) {
      case 0x03:  // Ctrl+C
        (void)write_all(out_fd, "\r\n");
        return LineOutcome{LineOutcome::Kind::Interrupted, {}};
      case 0x1b: {
        // The Esc key alone sends the same byte that starts a key sequence; only the silence after
        // it tells them apart.
        if (!byte_within(in_fd, kKeySequenceTimeoutMs)) {
          (void)write_all(out_fd, "\r\n");
          return LineOutcome{LineOutcome::Kind::Interrupted, {}};
        }
        auto kind = read_byte(in_fd);
        if (!kind) return Err(kind.error());
        // After any other byte, both it and the Esc are dropped, so an Alt combination types
        // nothing.
        if (*kind && (**kind == '[' || **kind == 'O')) {
          auto seq = read_sequence(in_fd);
          if (!seq) return Err(seq.error());
          apply_sequence(buffer, *seq);
        }
        break;
      }
      case 0x04:  // Ctrl+D: end of input on an empty line
        if (buffer.empty()) {
          (void)write_all(out_fd, "\r\n");
          return LineOutcome{LineOutcome::Kind::EndOfInput, {}};
        }
        buffer.erase_at_cursor();
        break;
      case 0x7f:
      case 0x08: buffer.backspace(); break;
      case 0x01: buffer.home(); break;
      case 0x05: buffer.end(); break;
      case 0x02: buffer.left(); break;
      case 0x06: buffer.right(); break;
      case 0x0b: buffer.kill_to_end(); break;
      case 0x15: buffer.kill_to_start(); break;
      default: {
        // Control bytes without a case, such as Tab, are ignored.
        if (c < 0x20) break;
        std::string ch(1, static_cast<char>(c));
        // Waits for the remaining bytes of the character so that it enters the buffer as one
        // element: a lead byte of 0xE2 asks for two more. If input ends first, the bytes received
        // so far are inserted.
        for (std::size_t more = EditBuffer::sequence_length(c) - 1; more > 0; --more) {
          auto next = read_byte(in_fd);
          if (!next) return Err(next.error());
          if (!*next) break;
          ch.push_back(static_cast<char>(**next));
        }
        buffer.insert(std::move(ch));
      }
    }
    if (auto r = refresh(out_fd, prompt, buffer); !r) return Err(r.error());
  }
  if (auto r = write_all(out_fd, "\r\n"); !r) return Err(r.error());
  return LineOutcome{LineOutcome::Kind::Line, buffer.text()};
}

// Input that is not a terminal: the prompt, then one line as it comes.
Result<LineOutcome, LineEditorError> plain_line(int in_fd, int out_fd, std::string_view prompt) {
  if (auto r = write_all(out_fd, prompt); !r) return Err(r.error());
  std::string line;
  for (;;) {
    auto byte = read_byte(in_fd);
    if (!byte) return Err(byte.error());
    // A last line without a newline is still returned; only an empty one counts as end of input.
    if (!*byte) {
      if (line.empty()) return LineOutcome{LineOutcome::Kind::EndOfInput, {}};
      break;
    }
    if (**byte == '\n') break;
    line.push_back(static_cast<char>(**byte));
  }
  // Input with CRLF line ends gives "abc" for "abc\r\n"; just one '\r' is removed.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineOutcome{LineOutcome::Kind::Line, std::move(line)};
}

}  // namespace

Result<LineOutcome, LineEditorError> read_line(int in_fd, int out_fd, std::string_view prompt,
                                               std::string_view initial) {
  if (::isatty(in_fd) != 1) return plain_line(in_fd, out_fd, prompt);
  // Lives until edit_line has returned, so the terminal is back in its old mode before the caller
  // acts on the outcome.
  RawModeGuard raw(in_fd);
  if (auto r = raw.enter(); !r) return Err(r.error());
  return edit_line(in_fd, out_fd, prompt, initial);
}

}  // namespace kelp::runtime::ext
