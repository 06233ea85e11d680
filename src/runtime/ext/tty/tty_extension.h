// `host_tty`: console mode, console size and line prompts for the
// platform's terminal functions (stdin.setRaw, consoleSize, prompt).
#pragma once

#include "runtime/core/extension.h"

namespace kelp::runtime::ext {

// Registered under the terminal extension's name; ops op_set_raw,
// op_console_size, op_read_line_prompt, in this order; no modules.
Extension tty_extension();

inline constexpr const char* kTtyExtensionName = "kelp_tty";

}  // namespace kelp::runtime::ext
