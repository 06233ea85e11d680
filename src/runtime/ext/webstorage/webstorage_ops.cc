/*
 * Exposes the storage areas to JavaScript as synchronous ops. In each op the first argument picks
 * the persistent or the in-memory area, which is opened on first use and then kept in the
 * runtime's op state. The op next converts its remaining arguments, calls the area, and turns the
 * result into a V8 value or an OpError. The extension built at the end registers the ops and seeds
 * the op state with the configured directory, which the first persistent open reads.
 */
#include "runtime/ext/webstorage/webstorage_ops.h"

#include <string>
#include <system_error>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/core/runtime.h"
#include "runtime/ext/web/platform_extensions.h"
#include "runtime/ext/webstorage/storage_area.h"

namespace kelp::runtime::ext {
namespace {

// The instance's two areas, opened on first use.
struct WebStorageAreas {
  // Empty until an open succeeds; a failed open leaves it empty, so the next op tries again.
  std::optional<StorageArea> local;
  std::optional<StorageArea> session;
};

// Gives a quota failure its own error class so that script can tell it from other storage errors,
// which become plain errors.
OpError to_op_error(const StorageError& e) {
  if (e.quota_exceeded) return OpError::of_class("DOMExceptionQuotaExceededError", e.message);
  return OpError::error(e.message);
}

// The returned pointer refers into the op state, so it is good only while the WebStorageAreas
// entry stays there. Ops fetch it afresh on each call instead of keeping it.
Result<StorageArea*, OpError> open_area(OpCall& call, bool persistent) {
  auto& state = call.state();
  if (!state.has<WebStorageAreas>()) state.put(WebStorageAreas{});
  auto& areas = *state.try_borrow<WebStorageAreas>();
  auto& slot = persistent ? areas.local : areas.session;
  if (slot) return &*slot;
  // Stays empty for session storage, which makes StorageArea::open use a private in-memory
  // database.
  std::string path;
  if (persistent) {
    // A missing WebStorageDir and one without a directory both lead to the default location.
    const auto* configured = state.try_borrow<WebStorageDir>();
    const auto file = local_storage_path(configured != nullptr ? configured->dir : std::nullopt);
    std::error_code ec;
    // SQLite creates the database file but not its parent directories. A directory that already
    // exists is no error.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Err(OpError::error("cannot create the local storage directory " + file.parent_path().string() + ": " + ec.message()));
    path = file.string();
  }
  auto area = StorageArea::open(path);
  if (!area) return Err(to_op_error(area.error()));
  slot.emplace(std::move(area).value());
  return &*slot;
}

// Uses JavaScript truthiness, so a non-boolean is not rejected: 1 selects local storage, 0 or
// undefined session storage.
Result<StorageArea*, OpError> area_arg(OpCall& call) { return open_area(call, call.arg(0)->BooleanValue(call.isolate())); }

// Rejects non-strings instead of converting them, so a number 5 is a type error and not the key
// "5".
Result<StorageText, OpError> text_arg(OpCall& call, int i) {
  auto v = call.arg(i);
  if (!v->IsString()) return Err(OpError::type_error("expected a string"));
  v8::String::Value units(call.isolate(), v);
  // Copies by explicit length, which keeps embedded NUL characters and unpaired surrogates, before
  // `units` releases its buffer.
  return StorageText(reinterpret_cast<const char16_t*>(*units), static_cast<std::size_t>(units.length()));
}

// An absent entry becomes null, while a stored empty string stays "", so script can tell them
// apart.
v8::Local<v8::Value> to_js(OpCall& call, const std::optional<StorageText>& text) {
  if (!text) return v8::Null(call.isolate());
  return v8::String::NewFromTwoByte(call.isolate(), reinterpret_cast<const std::uint16_t*>(text->data()),
                                    v8::NewStringType::kNormal, static_cast<int>(text->size()))
      .ToLocalChecked();
}

// op_webstorage_open(persistent): opens the area, failing when it cannot.
OpResult open(OpCall& call) {
  // Only the success matters here; the opened area stays in its slot for later ops.
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  return call.undefined();
}

// op_webstorage_length(persistent) -> number
OpResult length(OpCall& call) {
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  auto n = (*area)->length();
  if (!n) return Err(to_op_error(n.error()));
  return op_value(v8::Number::New(call.isolate(), static_cast<double>(*n)));
}

// op_webstorage_key(persistent, index) -> string | null
OpResult key(OpCall& call) {
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  auto index = call.number_arg(1);
  if (!index) return Err(index.error());
  // Written as a negation so that NaN gives null as well as negative numbers; `*index < 0` would
  // let NaN through to the cast.
  if (!(*index >= 0)) return op_value(v8::Null(call.isolate()));
  // The cast drops fractions, so 1.9 reads index 1. An index past the last key comes back as null.
  auto k = (*area)->key(static_cast<std::size_t>(*index));
  if (!k) return Err(to_op_error(k.error()));
  return to_js(call, *k);
}

// op_webstorage_get(persistent, key) -> string | null
OpResult get(OpCall& call) {
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  auto k = text_arg(call, 1);
  if (!k) return Err(k.error());
  auto v = (*area)->get(*k);
  if (!v) return Err(to_op_error(v.error()));
  return to_js(call, *v);
}

// op_webstorage_set(persistent, key, value)
OpResult set(OpCall& call) {
  // The area is opened before the key and value are checked, so a storage failure is reported
  // ahead of a type error.
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  auto k = text_arg(call, 1);
  if (!k) return Err(k.error());
  auto v = text_arg(call, 2);
  if (!v) return Err(v.error());
  // On a quota failure the transaction was rolled back, so the key's earlier value is still
  // stored.
  if (auto r = (*area)->set(*k, *v); !r) return Err(to_op_error(r.error()));
  return call.undefined();
}

// op_webstorage_remove(persistent, key)
OpResult remove(OpCall& call) {
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  auto k = text_arg(call, 1);
  if (!k) return Err(k.error());
  if (auto r = (*area)->remove(*k); !r) return Err(to_op_error(r.error()));
  return call.undefined();
}

// op_webstorage_clear(persistent)
OpResult clear(OpCall& call) {
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  if (auto r = (*area)->clear(); !r) return Err(to_op_error(r.error()));
  return call.undefined();
}

// op_webstorage_keys(persistent) -> string[]
OpResult keys(OpCall& call) {
  auto area = area_arg(call);
  if (!area) return Err(area.error());
  // A full copy of the keys, taken before the array is filled, so no statement is still open while
  // V8 runs.
  auto list = (*area)->keys();
  if (!list) return Err(to_op_error(list.error()));
  auto out = v8::Array::New(call.isolate(), static_cast<int>(list->size()));
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (out->Set(call.context(), static_cast<std::uint32_t>(i), to_js(call, (*list)[i])).IsNothing()) {
      // V8 has already thrown when Set returns nothing; this passes that exception on instead of
      // raising a second one.
      return Err(OpError::pending_exception());
    }
  }
  return op_value(out);
}

}  // namespace

// A configured directory is used directly: "/data" gives "/data/localstorage.sqlite3". With none,
// and "/app" as working directory, the result is "/app/.kelp_data/localstorage.sqlite3". Nothing
// is created here.
std::filesystem::path local_storage_path(const std::optional<std::filesystem::path>& dir) {
  if (dir) return *dir / kLocalStorageFile;
  std::error_code ec;
  // The error_code overload does not throw when the working directory cannot be read; the path
  // then falls back to the relative ".".
  auto cwd = std::filesystem::current_path(ec);
  return (ec ? std::filesystem::path(".") : cwd) / kDefaultWebStorageDir / kLocalStorageFile;
}

// Being synchronous, these ops block the calling thread, including while SQLite waits for another
// writer's lock.
std::vector<OpDecl> webstorage_ops() {
  return {
      OpDecl::make_sync("op_webstorage_open", open),     OpDecl::make_sync("op_webstorage_length", length),
      OpDecl::make_sync("op_webstorage_key", key),       OpDecl::make_sync("op_webstorage_get", get),
      OpDecl::make_sync("op_webstorage_set", set),       OpDecl::make_sync("op_webstorage_remove", remove),
      OpDecl::make_sync("op_webstorage_clear", clear),   OpDecl::make_sync("op_webstorage_keys", keys),
  };
}

Extension webstorage_extension(std::optional<std::filesystem::path> dir) {
  Extension e = extension_with_modules("kelp_webstorage", {"webstorage.js"});
  e.ops = webstorage_ops();
  // The callback copies `dir` instead of moving it out, so it can initialise more than one op
  // state. No file is touched until an op opens the area.
  e.op_state_init = [dir = std::move(dir)](OpState& state) { state.put(WebStorageDir{dir}); };
  return e;
}

}  // namespace kelp::runtime::ext
