/*
 * Assembles extension lists afresh on every call, so that no list is shared between runtime
 * instances.
 */
#include "runtime/host/host_extensions.h"

#include "runtime/ext/extension_list/extension_list.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/streaming/streaming_extension.h"

namespace kelp::runtime {

std::vector<Extension> default_host_extensions(ext::WorkerLoaderFactory worker_loader) {
  return ext::build_extensions(ext::default_extension_options(), false, std::move(worker_loader));
}

std::vector<Extension> generation_extensions(const std::function<std::vector<Extension>()>& make_list) {
  // `make_list` must hold a function; calling an empty std::function throws.
  auto list = make_list();
  list.push_back(ext::streaming_extension());
  return list;
}

}  // namespace kelp::runtime
