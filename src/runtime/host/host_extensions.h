// The extension list each generation is built from: the full list of the
// runtime extensions, made anew from fresh options for every instance.
#pragma once

#include <functional>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/runtime/worker_host.h"

namespace kelp::runtime {

// The 61 extensions built from `default_extension_options`; workers get
// their loaders from `worker_loader`.
std::vector<Extension> default_host_extensions(ext::WorkerLoaderFactory worker_loader = nullptr);

// A generation's list: what `make_list` gives, with "kelp:streaming" last.
std::vector<Extension> generation_extensions(const std::function<std::vector<Extension>()>& make_list);

}  // namespace kelp::runtime
