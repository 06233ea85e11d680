#include "runtime/ext/tty/tty_extension.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "runtime/core/binding.h"
#include "runtime/ext/tty/console_handle.h"
#include "runtime/ext/tty/line_editor.h"
#include "runtime/ext/io/os_error.h"

namespace kelp::runtime::ext {
namespace {

// A number or big integer, wrapped to 32 bits.
Result<ResourceId, OpError> rid_arg(OpCall& call, int i) {
  auto v = call.arg(i);
  if (v->IsNumber()) return v->Uint32Value(call.context()).FromMaybe(0u);
  if (v->IsBigInt()) return static_cast<ResourceId>(v.As<v8::BigInt>()->Uint64Value());
  return Err(OpError::type_error("expected u32"));
}

// The bits raw mode takes away: line editing, echo, signal keys and the
// input translations that go with them.
constexpr tcflag_t kCookedLocal = ICANON | ECHO | ISIG | IEXTEN;
constexpr tcflag_t kCookedInput = ICRNL | IXON;

termios with_raw(termios mode, bool raw) {
  if (raw) {
    mode.c_lflag &= ~kCookedLocal;
    mode.c_iflag &= ~kCookedInput;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
  } else {
    mode.c_lflag |= kCookedLocal;
    mode.c_iflag |= kCookedInput;
  }
  return mode;
}

// op_set_raw(rid, raw, cbreak). A read blocked on the terminal picks up the
// new mode by itself (the terminal driver re-examines its queue when the
// mode changes), so nothing has to be injected to wake it.
OpResult op_set_raw(OpCall& call) {
  auto rid = rid_arg(call, 0);
  if (!rid) return Err(rid.error());
  bool raw = call.arg(1)->IsTrue();
  bool cbreak = call.arg(2)->IsTrue();
  auto fd = console_fd(call, *rid);
  if (!fd) return Err(fd.error());
  if (cbreak) return Err(OpError::of_class("NotSupported", "The operation is not supported"));
  termios mode{};
  if (::tcgetattr(*fd, &mode) != 0) return Err(os_op_error(errno));
  termios next = with_raw(mode, raw);
  // TCSANOW keeps input that is already queued.
  if (::tcsetattr(*fd, TCSANOW, &next) != 0) return Err(os_op_error(errno));
  return call.undefined();
}

// op_console_size(Uint32Array): columns and rows of the first standard
// stream that is a terminal.
OpResult op_console_size(OpCall& call) {
  if (!call.arg(0)->IsUint32Array()) return Err(OpError::type_error("expected typed ArrayBufferView"));
  auto view = call.arg(0).As<v8::Uint32Array>();
  auto* base = static_cast<std::uint8_t*>(view->Buffer()->GetBackingStore()->Data());
  if (base == nullptr && view->ByteLength() > 0) return Err(OpError::type_error("buffer missing"));
  if (view->Length() < 2) return Err(OpError::type_error("expected a Uint32Array of at least 2 elements"));
  std::optional<OpError> last;
  for (ResourceId rid = 0; rid <= 2; ++rid) {
    auto fd = console_fd(call, rid);
    if (!fd) {
      last = fd.error();
      continue;
    }
    winsize size{};
    if (::ioctl(*fd, TIOCGWINSZ, &size) != 0) {
      last = os_op_error(errno);
      continue;
    }
    const std::uint32_t out[2] = {size.ws_col, size.ws_row};
    std::memcpy(base + view->ByteOffset(), out, sizeof out);
    return call.undefined();
  }
  return Err(*last);
}

Result<v8::Local<v8::Value>, OpError> line_string(OpCall& call, const std::string& line) {
  if (line.size() > static_cast<std::size_t>(v8::String::kMaxLength)) {
    return Err(OpError::type_error("failed to allocate string; buffer exceeds maximum length"));
  }
  v8::Local<v8::String> s;
  if (!v8::String::NewFromUtf8(call.isolate(), line.data(), v8::NewStringType::kNormal, static_cast<int>(line.size()))
           .ToLocal(&s)) {
    return Err(OpError::type_error("failed to allocate string; buffer exceeds maximum length"));
  }
  return op_value(s);
}

// op_read_line_prompt(prompt, default) -> line | null
OpResult op_read_line_prompt(OpCall& call) {
  auto prompt = call.string_arg(0);
  if (!prompt) return Err(prompt.error());
  auto initial = call.string_arg(1);
  if (!initial) return Err(initial.error());
  auto in = console_fd(call, 0);
  if (!in) return Err(in.error());
  auto out = console_fd(call, 1);
  if (!out) return Err(out.error());
  auto outcome = read_line(*in, *out, *prompt, *initial);
  if (!outcome) {
    const auto& e = outcome.error();
    return Err(e.os_error != 0 ? os_op_error(e.os_error) : OpError::error(e.message));
  }
  switch (outcome->kind) {
    case LineOutcome::Kind::Line: return line_string(call, outcome->line);
    case LineOutcome::Kind::EndOfInput: break;
    case LineOutcome::Kind::Interrupted: ::raise(SIGINT); break;
  }
  return op_value(v8::Null(call.isolate()));
}

}  // namespace

Extension tty_extension() {
  Extension e;
  e.name = kTtyExtensionName;
  e.ops = {
      OpDecl::make_sync("op_set_raw", op_set_raw),
      OpDecl::make_sync("op_console_size", op_console_size),
      OpDecl::make_sync("op_read_line_prompt", op_read_line_prompt),
  };
  return e;
}

}  // namespace kelp::runtime::ext
