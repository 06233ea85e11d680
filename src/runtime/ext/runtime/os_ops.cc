// Ops of the OS stand-in: environment, exit, and facts about the system.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/ext/runtime/runtime_extension.h"

// The process's environment as a null-terminated array of "NAME=value" strings;
// op_os_env_to_object walks it.
extern char** environ;

namespace kelp::runtime::ext {
namespace {

// setenv and getenv are not safe against each other; the environment ops
// of every runtime take this lock.
std::mutex& env_mutex() {
  // Created on first use, which C++ makes thread-safe, and then shared by the whole process, as
  // the environment is.
  static std::mutex mutex;
  return mutex;
}

// Reads and checks the variable name for the get, set and delete ops. An '=' is refused because
// the environment stores "NAME=value" text, where a name "A=B" could not be told from the variable
// "A". A NUL is refused because c_str() would end there and the call would act on a shorter name.
Result<std::string, OpError> env_key(OpCall& call) {
  auto key = call.string_arg(0);
  if (!key) return Err(key.error());
  if (key->empty()) return Err(OpError::type_error("Key is an empty string."));
  if (key->find('=') != std::string::npos || key->find('\0') != std::string::npos)
    return Err(OpError::type_error("Key contains invalid characters: \"" + key.value() + "\""));
  return key;
}

OpResult op_os_env_get(OpCall& call) {
  auto key = env_key(call);
  if (!key) return Err(key.error());
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(key->c_str());
  // An unset variable gives undefined, while one set to the empty string gives "".
  if (!v) return call.undefined();
  // The pointer from getenv may become invalid once the variable is changed, so the JavaScript
  // string is made while the lock is still held.
  return op_value(v8_string(call.isolate(), v));
}

OpResult op_os_env_set(OpCall& call) {
  auto key = env_key(call);
  if (!key) return Err(key.error());
  auto val = call.string_arg(1);
  if (!val) return Err(val.error());
  // setenv takes a C string, so a NUL would cut the value short. An '=' is fine in a value, and an
  // empty value leaves the variable set.
  if (val->find('\0') != std::string::npos) return Err(OpError::type_error("Value contains invalid characters"));
  std::lock_guard lock(env_mutex());
  ::setenv(key->c_str(), val->c_str(), 1);
  return call.undefined();
}

OpResult op_os_env_delete(OpCall& call) {
  auto key = env_key(call);
  if (!key) return Err(key.error());
  // Deleting a variable that is not set is no error; the op returns undefined in that case too.
  std::lock_guard lock(env_mutex());
  ::unsetenv(key->c_str());
  return call.undefined();
}

OpResult op_os_env_to_object(OpCall& call) {
  auto* isolate = call.isolate();
  auto out = v8::Object::New(isolate);
  // Held for the whole walk, since a set or delete from another runtime could move or change the
  // array under the loop.
  std::lock_guard lock(env_mutex());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c". Entries
    // without '=' or with nothing before it are left out.
    if (eq == std::string_view::npos || eq == 0) continue;
    if (out->Set(call.context(), v8_string(isolate, entry.substr(0, eq)), v8_string(isolate, entry.substr(eq + 1))).IsNothing())
      return Err(OpError::pending_exception());
  }
  return op_value(out);
}

OpResult op_os_get_exit_code(OpCall& call) {
  // The cell is put into the op state by os_extension(); without one, the exit code reads as 0.
  auto* cell = call.state().try_borrow<ExitCodeCell>();
  return op_value(v8::Integer::New(call.isolate(), cell ? cell->code->load() : 0));
}

OpResult op_os_set_exit_code(OpCall& call) {
  auto code = call.number_arg(0);
  if (!code) return Err(code.error());
  // The cast drops the fraction, so 3.9 is stored as 3. Without a cell the number is checked but
  // not kept.
  if (auto* cell = call.state().try_borrow<ExitCodeCell>()) cell->code->store(static_cast<int>(code.value()));
  return call.undefined();
}

// Ends the whole process, as the API promises.
OpResult op_os_exit(OpCall& call) {
  auto* cell = call.state().try_borrow<ExitCodeCell>();
  int code = cell ? cell->code->load() : 0;
  // A number passed by the caller wins over the stored exit code; any other argument, such as
  // undefined, leaves the stored code in force.
  if (call.arg(0)->IsNumber()) code = static_cast<int>(call.arg(0).As<v8::Number>()->Value());
  // _Exit runs no atexit handlers or destructors and need not flush stdio buffers, so pending
  // output has to be written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

OpResult op_os_exec_path(OpCall& call) {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Err(OpError::of_class("NotFound", "The executable's path is not available"));
  // readlink does not add a terminating NUL, so the text is bounded by the returned length.
  return op_value(v8_string(call.isolate(), std::string_view(buf, static_cast<std::size_t>(n))));
}

OpResult op_os_loadavg(OpCall& call) {
  double avg[3] = {0, 0, 0};
  // getloadavg returns the number of samples it obtained, or -1. Anything short of three resets
  // all of them, so the array never mixes real values with zeros.
  if (::getloadavg(avg, 3) != 3) avg[0] = avg[1] = avg[2] = 0;
  v8::Local<v8::Value> items[] = {v8::Number::New(call.isolate(), avg[0]), v8::Number::New(call.isolate(), avg[1]),
                                  v8::Number::New(call.isolate(), avg[2])};
  return op_value(v8::Array::New(call.isolate(), items, 3));
}

OpResult op_os_release(OpCall& call) {
  struct utsname u {};
  // A failed call gives an empty string instead of an error; op_os_hostname does the same.
  if (::uname(&u) != 0) return op_value(v8_string(call.isolate(), ""));
  return op_value(v8_string(call.isolate(), u.release));
}

OpResult op_os_uptime(OpCall& call) {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return op_value(v8::Number::New(call.isolate(), 0));
  // Whole seconds since the system started.
  return op_value(v8::Number::New(call.isolate(), static_cast<double>(info.uptime)));
}

OpResult op_os_hostname(OpCall& call) {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is kept back from gethostname, so the text is
  // terminated even if the name was cut.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return op_value(v8_string(call.isolate(), ""));
  return op_value(v8_string(call.isolate(), buf));
}

// Bytes, from /proc/meminfo (kB there).
OpResult op_os_system_memory_info(OpCall& call) {
  std::map<std::string, double> kb;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double amount = 0;
    // The line "MemTotal: 2048 kB" stores 2048 under "MemTotal"; the unit is not read. Lines whose
    // first field lacks the final colon, or whose second is not a number, are skipped.
    if (fields >> key >> amount && !key.empty() && key.back() == ':') kb[key.substr(0, key.size() - 1)] = amount;
  }
  auto* isolate = call.isolate();
  auto out = v8::Object::New(isolate);
  const std::pair<const char*, const char*> fields[] = {
      {"total", "MemTotal"},     {"free", "MemFree"},           {"available", "MemAvailable"},
      {"buffers", "Buffers"},    {"cached", "Cached"},          {"swapTotal", "SwapTotal"},
      {"swapFree", "SwapFree"},
  };
  // kb[key] yields 0 for a name that was not read, so every property is present even if the file
  // could not be opened. An amount of 2048 becomes 2097152 bytes.
  for (auto [name, key] : fields)
    if (out->Set(call.context(), v8_string(isolate, name), v8::Number::New(isolate, kb[key] * 1024)).IsNothing())
      return Err(OpError::pending_exception());
  return op_value(out);
}

// A null address, or one that is neither IPv4 nor IPv6, gives an empty string, because the buffer
// starts zeroed. INET6_ADDRSTRLEN is large enough for IPv4 text as well.
std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!sa) return "";
  if (sa->sa_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

int prefix_length(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t len = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

OpResult op_os_network_interfaces(OpCall& call) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Err(OpError::error("Could not list the network interfaces"));
  std::map<std::string, std::string> macs;
  // First pass: getifaddrs reports hardware addresses as AF_PACKET entries of their own, so they
  // are collected by interface name before the second pass joins them to the IP entries.
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    // Room for 17 characters and the NUL. Hardware addresses that are not six bytes long keep this
    // zero text.
    char mac[18] = "00:00:00:00:00:00";
    if (ll->sll_halen == 6)
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                    ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    macs[i->ifa_name] = mac;
  }
  auto* isolate = call.isolate();
  auto context = call.context();
  std::vector<v8::Local<v8::Value>> items;
  bool failed = false;
  // Second pass: one object for each IPv4 or IPv6 address, so an interface with several addresses
  // appears several times under the same name. A failure ends the loop instead of returning,
  // because the list still has to be freed.
  for (auto* i = list; i && !failed; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    bool v4 = i->ifa_addr->sa_family == AF_INET;
    auto address = address_text(i->ifa_addr);
    auto entry = v8::Object::New(isolate);
    auto set = [&](const char* k, v8::Local<v8::Value> v) {
      // Once a Set has failed, the short circuit skips the remaining ones, so no further property
      // is written while an exception is pending.
      failed = failed || entry->Set(context, v8_string(isolate, k), v).IsNothing();
    };
    set("family", v8_string(isolate, v4 ? "IPv4" : "IPv6"));
    set("name", v8_string(isolate, i->ifa_name));
    set("address", v8_string(isolate, address));
    set("netmask", v8_string(isolate, address_text(i->ifa_netmask)));
    set("scopeid", v4 ? v8::Local<v8::Value>(v8::Null(isolate))
                      : v8::Local<v8::Value>(v8::Integer::NewFromUnsigned(
                            isolate, reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_scope_id)));
    set("cidr", v8_string(isolate, address + "/" + std::to_string(prefix_length(i->ifa_netmask))));
    // An interface without an AF_PACKET entry gets the zero address.
    auto mac = macs.find(i->ifa_name);
    set("mac", v8_string(isolate, mac == macs.end() ? "00:00:00:00:00:00" : mac->second));
    items.push_back(entry);
  }
  ::freeifaddrs(list);
  // Tested only after freeifaddrs, so the list is released on failure too.
  if (failed) return Err(OpError::pending_exception());
  return op_value(v8::Array::New(isolate, items.data(), items.size()));
}

// The real user id, not the effective one; made from an unsigned value because an id can exceed
// the signed 32-bit range.
OpResult op_os_uid(OpCall& call) { return op_value(v8::Integer::NewFromUnsigned(call.isolate(), ::getuid())); }
OpResult op_os_gid(OpCall& call) { return op_value(v8::Integer::NewFromUnsigned(call.isolate(), ::getgid())); }

}  // namespace

// os_extension() installs this list as the ops of "kelp_os"; all of them are synchronous.
std::vector<OpDecl> os_ops() {
  return {
      OpDecl::make_sync("op_os_env_get", op_os_env_get),
      OpDecl::make_sync("op_os_env_set", op_os_env_set),
      OpDecl::make_sync("op_os_env_delete", op_os_env_delete),
      OpDecl::make_sync("op_os_env_to_object", op_os_env_to_object),
      OpDecl::make_sync("op_os_get_exit_code", op_os_get_exit_code),
      OpDecl::make_sync("op_os_set_exit_code", op_os_set_exit_code),
      OpDecl::make_sync("op_os_exit", op_os_exit),
      OpDecl::make_sync("op_os_exec_path", op_os_exec_path),
      OpDecl::make_sync("op_os_loadavg", op_os_loadavg),
      OpDecl::make_sync("op_os_release", op_os_release),
      OpDecl::make_sync("op_os_uptime", op_os_uptime),
      OpDecl::make_sync("op_os_hostname", op_os_hostname),
      OpDecl::make_sync("op_os_system_memory_info", op_os_system_memory_info),
      OpDecl::make_sync("op_os_network_interfaces", op_os_network_interfaces),
      OpDecl::make_sync("op_os_uid", op_os_uid),
      OpDecl::make_sync("op_os_gid", op_os_gid),
  };
}

}  // namespace kelp::runtime::ext
