// Console ops on a pseudo-terminal: raw mode, window size, line prompts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "runtime/ext/io/io_ops.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/tty/console_handle.h"
#include "runtime/ext/tty/tty_extension.h"
#include "runtime/ext/web/platform_extensions.h"
#include "runtime/runtime_test_support.h"

namespace kelp::runtime::ext {
namespace {

using testing::eval;

// The local and input flags that op_set_raw clears for raw mode and sets again for cooked mode.
// The tests use these masks to show that bits outside them are left alone.
constexpr tcflag_t kCookedLocal = ICANON | ECHO | ISIG | IEXTEN;
constexpr tcflag_t kCookedInput = ICRNL | IXON;

// dup gives every handle a descriptor of its own on the same open file, so closing one can't close
// the caller's.
std::shared_ptr<FileHandle> handle(int fd) { return std::make_shared<FileHandle>(::dup(fd)); }

std::unique_ptr<Runtime> runtime_with(Stdio stdio) {
  return testing::make_runtime({kelp_extension(), io_extension(std::move(stdio)), tty_extension()});
}

// "ok", or "<error class>: <message>".
std::string call(Runtime& rt, const std::string& code) {
  return eval(rt, "try { " + code + "; 'ok' } catch (e) { `${e.name}: ${e.message}` }");
}

// A pseudo-terminal pair with the test in the role of the user. The runtime gets the slave side as
// all three standard streams; type() sends keystrokes through the master side and screen()
// collects what was printed. The window is set to 100 columns and 30 rows before the runtime
// starts.
class Tty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    ASSERT_EQ(::ioctl(slave_, TIOCSWINSZ, &size), 0);
    rt_ = runtime_with({handle(slave_), handle(slave_), handle(slave_)});
    ASSERT_TRUE(rt_);
  }
  void TearDown() override {
    // The runtime goes first, while the terminal is still open.
    rt_.reset();
    ::close(master_);
    ::close(slave_);
  }
  termios mode() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  // Everything written to the terminal so far.
  std::string screen() const {
    std::string out;
    char buf[512];
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // In non-blocking mode read fails once the output is drained, which ends the loop; a blocking
    // read would wait forever.
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  void type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(Tty, RawModeTogglesOnlyTheCookedBits) {
  // Puts bits outside the cooked masks in a known mix, ECHOE and OPOST on and ECHOK off, so that a
  // mode switch which sets or clears too much shows up.
  termios start = mode();
  start.c_lflag |= ECHOE;
  start.c_lflag &= ~ECHOK;
  start.c_oflag |= OPOST;
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &start), 0);

  ASSERT_EQ(call(*rt_, "Kelp.core.ops.op_set_raw(0, true, false)"), "ok");
  termios raw = mode();
  EXPECT_EQ(raw.c_lflag & kCookedLocal, 0u);
  EXPECT_EQ(raw.c_iflag & kCookedInput, 0u);
  EXPECT_EQ(raw.c_lflag & ~kCookedLocal, start.c_lflag & ~kCookedLocal);
  EXPECT_EQ(raw.c_oflag, start.c_oflag);

  // Cooked mode sets every cooked bit, also those that were clear before.
  raw.c_lflag &= ~ECHO;
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &raw), 0);
  // The resource id is passed as a BigInt here and as a number above; both must be accepted.
  ASSERT_EQ(call(*rt_, "Kelp.core.ops.op_set_raw(0n, false, false)"), "ok");
  termios cooked = mode();
  EXPECT_EQ(cooked.c_lflag & kCookedLocal, kCookedLocal);
  EXPECT_EQ(cooked.c_iflag & kCookedInput, kCookedInput);
  EXPECT_EQ(cooked.c_lflag & ~kCookedLocal, start.c_lflag & ~kCookedLocal);
}

TEST_F(Tty, BadArgumentsAndHandles) {
  struct Case {
    const char* code;
    const char* expected;
  };
  // The rows also fix the order of checks: an unknown id is reported as BadResource even when the
  // third argument is one that a valid id would refuse. For the size array the type is checked as
  // well as the length.
  const Case cases[] = {
      {"Kelp.core.ops.op_set_raw(99, true, false)", "BadResource: Bad resource ID"},
      {"Kelp.core.ops.op_set_raw(99, true, true)", "BadResource: Bad resource ID"},
      {"Kelp.core.ops.op_set_raw(0, true, true)", "NotSupported: The operation is not supported"},
      {"Kelp.core.ops.op_set_raw('0', true, false)", "TypeError: expected u32"},
      {"Kelp.core.ops.op_console_size([0, 0])", "TypeError: expected typed ArrayBufferView"},
      {"Kelp.core.ops.op_console_size(new Int32Array(2))", "TypeError: expected typed ArrayBufferView"},
      {"globalThis.one = new Uint32Array([7]); Kelp.core.ops.op_console_size(one)",
       "TypeError: expected a Uint32Array of at least 2 elements"},
  };
  termios before = mode();
  for (const auto& c : cases) EXPECT_EQ(call(*rt_, c.code), c.expected) << c.code;
  // Refused calls change nothing: the mode and the short array stay as they were.
  EXPECT_EQ(mode().c_lflag, before.c_lflag);
  EXPECT_EQ(eval(*rt_, "String(one[0])"), "7");
}

class Plain final : public Resource {
 public:
  std::string name() const override { return "plain"; }
};

// Exposes a descriptor without owning it: there is no destructor, and the fixture closes the slave
// side.
class Terminal final : public Resource, public FdResource {
 public:
  explicit Terminal(int fd) : fd_(fd) {}
  std::string name() const override { return "terminal"; }
  int os_fd() const override { return fd_; }

 private:
  int fd_;
};

// A resource without a descriptor gets the same error as an unknown id, one whose descriptor is -1
// gets a separate error, and a real terminal switches to raw mode.
TEST_F(Tty, FindsTerminalsBehindResources) {
  auto& table = rt_->resources();
  while (table.size() < 3) table.add(std::make_shared<Plain>());  // ids 0-2 stay the standard streams
  ResourceId terminal = table.add(std::make_shared<Terminal>(slave_));
  ResourceId plain = table.add(std::make_shared<Plain>());
  ResourceId closed = table.add(std::make_shared<Terminal>(-1));
  auto op = [&](ResourceId rid) { return call(*rt_, "Kelp.core.ops.op_set_raw(" + std::to_string(rid) + ", true)"); };
  EXPECT_EQ(op(plain), "BadResource: Bad resource ID");
  EXPECT_EQ(op(closed), "ReferenceError: null or invalid handle");
  EXPECT_EQ(op(terminal), "ok");
  EXPECT_EQ(mode().c_lflag & kCookedLocal, 0u);
}

TEST_F(Tty, ConsoleSizeFromTheFirstTerminalStream) {
  // Only the first two elements are written, columns then rows, so the third stays 0.
  EXPECT_EQ(eval(*rt_, "const a = new Uint32Array(3); Kelp.core.ops.op_console_size(a); a.join()"), "100,30,0");

  int devnull = ::open("/dev/null", O_RDWR);
  ASSERT_GE(devnull, 0);
  // Only the middle stream is a terminal, so the search must go past the first one.
  auto redirected = runtime_with({handle(devnull), handle(slave_), handle(devnull)});
  EXPECT_EQ(eval(*redirected, "const a = new Uint32Array(2); Kelp.core.ops.op_console_size(a); a.join()"), "100,30");

  // With no terminal among the streams the system error comes through and the array keeps 5 and 6.
  auto none = runtime_with({handle(devnull), handle(devnull), handle(devnull)});
  EXPECT_EQ(call(*none, "globalThis.a = new Uint32Array([5, 6]); Kelp.core.ops.op_console_size(a)"),
            "Error: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(eval(*none, "a.join()"), "5,6");
  ::close(devnull);
}

TEST_F(Tty, ReadLinePromptEditsTheDefault) {
  struct Case {
    const char* keys;
    const char* initial;
    const char* result;
  };
  // Keys act on the default text with the cursor at its end. Two backspaces turn hello into hel,
  // and X makes helX; two left arrows in abcd put Z before c. In the two-byte é row, left must
  // step over the whole character, after which backspace has nothing to delete. Ctrl-D on an empty
  // line answers null.
  const Case cases[] = {
      {"\r", "guest", "guest"},
      {"abc\n", "", "abc"},
      {"\x7f\x7fX\r", "hello", "helX"},
      {"\x1b[D\x1b[DZ\r", "abcd", "abZcd"},
      {"\x01>\x05<\r", "x", ">x<"},
      {"\x15new\r", "old", "new"},
      {"\xc3\xa9\x1b[D\x7f\r", "", "\xc3\xa9"},
      {"\x04", "", "null"},
  };
  // The keys are typed before the prompt starts reading. In cooked mode the terminal itself would
  // act on backspace, Ctrl-U and Ctrl-D, so the editor would never see them.
  termios raw = mode();
  cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &raw), 0);
  for (const auto& c : cases) {
    type(c.keys);
    EXPECT_EQ(eval(*rt_, std::string("String(Kelp.core.ops.op_read_line_prompt('Name? ', '") + c.initial + "'))"),
              c.result)
        << c.keys;
    // Drains the output after each row; otherwise the first row's prompt could satisfy the "Name?
    // guest" search below.
    screen();
  }
  type("\r");
  eval(*rt_, "Kelp.core.ops.op_read_line_prompt('Name? ', 'guest')");
  EXPECT_NE(screen().find("Name? guest"), std::string::npos);
  // The terminal's own mode comes back after the read.
  EXPECT_EQ(mode().c_lflag, raw.c_lflag);
}

// Lives at file scope because a signal handler must be a lambda without captures; atomic because
// the handler changes it.
std::atomic<int> interrupts{0};

TEST_F(Tty, EscRaisesSigintAndAnswersNull) {
  struct sigaction count {
  }, previous{};
  // Must be installed before Esc is read, since the default action of SIGINT would end the test
  // process.
  count.sa_handler = [](int) { interrupts++; };
  ASSERT_EQ(::sigaction(SIGINT, &count, &previous), 0);
  termios raw = mode();
  cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &raw), 0);
  // Esc discards the typed "ab" and the default 'x' alike.
  type("ab\x1b");
  EXPECT_EQ(eval(*rt_, "String(Kelp.core.ops.op_read_line_prompt('', 'x'))"), "null");
  ::sigaction(SIGINT, &previous, nullptr);
  EXPECT_EQ(interrupts.load(), 1);
}

// When input is not a terminal, the default text is ignored and a line is read as it stands,
// without its \r\n. "rest" must survive the first read and is returned although no newline follows
// it; then null marks the end. The write end is closed beforehand, or the second read would wait
// for more input.
TEST(TtyPlainInput, ReadsOneLineFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "typed line\r\nrest";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  int devnull = ::open("/dev/null", O_WRONLY);
  auto rt = runtime_with({handle(fds[0]), handle(devnull), handle(devnull)});
  EXPECT_EQ(eval(*rt, "Kelp.core.ops.op_read_line_prompt('? ', 'ignored')"), "typed line");
  EXPECT_EQ(eval(*rt, "Kelp.core.ops.op_read_line_prompt('? ', '')"), "rest");
  EXPECT_EQ(eval(*rt, "String(Kelp.core.ops.op_read_line_prompt('? ', ''))"), "null");
  ::close(fds[0]);
  ::close(devnull);
}

}  // namespace
}  // namespace kelp::runtime::ext
