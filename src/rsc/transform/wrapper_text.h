// The registration code around a transpiled component or module. Ids, keys
// and export names go in as JavaScript string literals; only bindings the
// parser found in the module go in as expressions.
#pragma once

#include <string>
#include <string_view>

#include "runtime/transpiler/transpiler.h"

namespace kelp::rsc {

std::string component_wrapper(std::string_view component_id, const runtime::transpiler::ComponentCode& code);
std::string non_jsx_wrapper(std::string_view component_id, const runtime::transpiler::ComponentCode& code);

}  // namespace kelp::rsc
