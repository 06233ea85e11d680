// A runtime instance with the base extension and every web-platform area,
// in the order of the server's extension list.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/ext/broadcast_channel/broadcast_channel_ops.h"
#include "runtime/ext/cache/cache_extension.h"
#include "runtime/ext/crypto/crypto_ops.h"
#include "runtime/ext/fetch/fetch_ops.h"
#include "runtime/ext/fs/fs_ops.h"
#include "runtime/ext/io/io_ops.h"
#include "runtime/ext/kv/kv_extension.h"
#include "runtime/ext/options/extension_options.h"
#include "runtime/ext/web/platform_extensions.h"
#include "runtime/ext/web/web_ops.h"
#include "runtime/ext/websocket/websocket_ops.h"
#include "runtime/ext/webstorage/webstorage_ops.h"
#include "runtime/runtime_test_support.h"

namespace kelp::runtime::testing {

inline std::vector<Extension> web_platform_extension_list(const ext::ExtensionOptions& o) {
  using namespace ext;
  std::vector<Extension> list;
  list.push_back(kelp_extension());
  list.push_back(console_extension());
  list.push_back(init_extension("console"));
  list.push_back(url_extension());
  list.push_back(init_extension("url"));
  list.push_back(web_extension(clone_web_options(o.web)));
  list.push_back(telemetry_extension());
  list.push_back(net_extension(clone_web_options(o.web)));
  list.push_back(fetch_extension(clone_web_options(o.web)));
  list.push_back(init_web_extension(clone_web_options(o.web)));
  for (const char* area : {"telemetry", "net", "fetch"}) list.push_back(init_extension(area));
  list.push_back(broadcast_channel_extension(o.broadcast_channel));
  list.push_back(init_extension("broadcast_channel"));
  list.push_back(cache_extension(o.cache));
  list.push_back(init_extension("cache"));
  list.push_back(crypto_extension(o.crypto_seed));
  list.push_back(init_extension("crypto"));
  list.push_back(fs_extension(o.fs));
  list.push_back(init_extension("fs"));
  list.push_back(io_extension(o.stdio));
  list.push_back(init_extension("io"));
  list.push_back(webstorage_extension(o.webstorage_dir));
  list.push_back(init_extension("webstorage"));
  list.push_back(websocket_extension(clone_web_options(o.web)));
  list.push_back(init_extension("websocket"));
  list.push_back(http_extension());
  list.push_back(init_extension("http"));
  list.push_back(ffi_extension());
  list.push_back(init_extension("ffi"));
  list.push_back(kv_extension(select_kv_handler(o.kv), kv_extension_limits(o.kv)));
  list.push_back(init_extension("kv"));
  list.push_back(webgpu_extension());
  list.push_back(init_extension("webgpu"));
  list.push_back(cron_extension());
  list.push_back(init_extension("cron"));
  list.push_back(napi_extension());
  list.push_back(init_extension("napi"));
  return list;
}

inline std::unique_ptr<Runtime> make_web_runtime(const ext::ExtensionOptions& options = ext::default_extension_options()) {
  return make_runtime(web_platform_extension_list(options));
}

// Runs `code` (which may await) as the body of an async function and
// drives the loop; answers the string value of the result or "ERR: ...".
inline std::string eval_async(Runtime& rt, const std::string& code) {
  std::string setup = "globalThis.__result = undefined; (async () => {" + code +
                      "})().then(v => { globalThis.__result = String(v); }, e => { globalThis.__result = 'ERR: ' + "
                      "(e && e.stack ? e.stack.split('\\n')[0] : String(e)); });";
  std::string err = eval(rt, setup);
  if (err.rfind("ERR:", 0) == 0) return err;
  // Runs to idle, but also waits on unref'd ops (a worker's next message)
  // until the result is in.
  auto done = [&rt] { return rt.idle() && eval(rt, "globalThis.__result !== undefined") == "true"; };
  auto loop = run_blocking(rt, rt.run_event_loop_for(std::chrono::minutes(2), done));
  if (!loop) return "LOOP: " + loop.error().display();
  if (loop.value() == LoopOutcome::DeadlineReached) return "LOOP: still busy";
  return eval(rt, "String(globalThis.__result)");
}

// A table row of script tests: the body of an async function and the text
// its result must produce.
struct WebCase {
  const char* name;
  const char* code;
  const char* expected;
};

inline void PrintTo(const WebCase& c, std::ostream* os) { *os << c.name; }

inline std::string web_case_name(const ::testing::TestParamInfo<WebCase>& info) { return info.param.name; }

}  // namespace kelp::runtime::testing
