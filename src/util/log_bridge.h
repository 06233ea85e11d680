// Routes spdlog's records into the log output, so code or libraries that log
// through spdlog pass the same filter and get the same line layout.
#pragma once

namespace kelp::log {

// Makes spdlog's default logger (named "kelp", its name being the target)
// write through the installed output. `most_verbose` is the filter's most
// verbose admitted level (Filter::most_verbose); spdlog drops anything below
// it before formatting.
void forward_spdlog(int most_verbose);

}  // namespace kelp::log
