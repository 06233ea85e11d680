/*
 * Converts a JavaScript value to json::Value. Runtime::to_json opens the scope and cross_to_json
 * does the work: simple primitives are converted directly, and everything else goes to a
 * JavaScript walker that returns JSON text, which is copied out as UTF-8 and parsed. The walker is
 * compiled once and kept in the runtime's Impl, together with its cache of quoted member names.
 * When the walk fails, the text of the page's own JSON.stringify may still supply the result. Size
 * and depth limits hold in the walker and again on the C++ side.
 */
#include "runtime/core/json_crossing.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "runtime/core/runtime_impl.h"
#include "util/utf8.h"

namespace kelp::runtime {
namespace {

// Answers the JSON text, or [kind, reason, fallback text]: kind 1 a failure,
// 2 an abort, 3 a cap (no fallback). Everything it uses of the global
// object is taken before any page code runs, except the fallback's
// JSON.stringify, which is the page's own.
constexpr const char* kWalkerSource = R"JS((function () {
  "use strict";
  const keys = Object.keys;
  const isArray = Array.isArray;
  const quote = JSON.stringify;
  const setPrototypeOf = Object.setPrototypeOf;
  const apply = Reflect.apply;
  const charCodeAt = String.prototype.charCodeAt;
  const globalObject = globalThis;
  const FAILED = 1, ABORTED = 2, CAPPED = 3;
  const CHUNK = 16384;
  // Characters JSON text must escape, and lone surrogate halves.
  const special = /["\\\u0000-\u001f\ud800-\udfff]/;
  const str = (s) => (special.test(s) ? quote(s) : '"' + s + '"');
  // Member names recur from row to row: each is quoted once. The cache
  // holds names, not values, and is bounded.
  const MapCtor = Map;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapClear = Map.prototype.clear;
  const mapSize = Reflect.getOwnPropertyDescriptor(Map.prototype, "size").get;
  const names = new MapCtor();
  const MAX_NAMES = 4096;
  const member = (name) => {
    let quoted = apply(mapGet, names, [name]);
    if (quoted === undefined) {
      quoted = str(name) + ":";
      if (apply(mapSize, names, []) >= MAX_NAMES) apply(mapClear, names, []);
      apply(mapSet, names, [name, quoted]);
    }
    return quoted;
  };

  function Stop(kind, reason) {
    this.kind = kind;
    this.reason = reason;
  }
  setPrototypeOf(Stop.prototype, null);

  function describe(error) {
    try {
      return "" + (typeof error === "symbol" ? error.description === undefined ? "Symbol()" :
                   "Symbol(" + error.description + ")" : error);
    } catch (_) {
      return "property read failed";
    }
  }

  function fallback(value) {
    try {
      const json = Object(globalObject.JSON);
      const stringify = json.stringify;
      if (typeof stringify !== "function") return undefined;
      return "" + apply(stringify, json, [value]);
    } catch (_) {
      return undefined;
    }
  }

  return function toJsonText(value, maxChars, maxDepth) {
    // Small pieces are gathered in `buf`, which is flattened into `parts`
    // every CHUNK characters, so memory follows the text, not the pieces.
    const parts = setPrototypeOf([], null);
    const path = setPrototypeOf([], null);
    let buf = "";
    let count = 0;
    let total = 0;

    const tooLarge = () => new Stop(CAPPED, "the JSON text is larger than " + maxChars + " bytes");
    const flush = () => {
      apply(charCodeAt, buf, [0]);
      parts[count++] = buf;
      total += buf.length;
      buf = "";
      if (total > maxChars) throw tooLarge();
    };

    const number = (v) => {
      if (v !== v || v === Infinity || v === -Infinity) return "null";
      if ((v | 0) === v || (v >>> 0) === v) return v === 0 && 1 / v < 0 ? "-0.0" : "" + v;
      // Integral doubles below 1e21 print without a point or exponent.
      return v % 1 === 0 && v < 1e21 && v > -1e21 ? v + ".0" : "" + v;
    };

    const walk = (v, depth) => {
      switch (typeof v) {
        case "string":
          buf += str(v);
          return;
        case "number":
          buf += number(v);
          return;
        case "boolean":
          buf += v ? "true" : "false";
          return;
        case "undefined":
          buf += "null";
          return;
        case "bigint":
          throw new Stop(FAILED, "BigInt values cannot be converted to JSON");
        case "object":
        case "function":
          if (v === null) {
            buf += "null";
            return;
          }
          break;
        default:
          throw new Stop(ABORTED, "");
      }
      if (depth >= maxDepth) throw new Stop(CAPPED, "value is nested too deeply (more than " + maxDepth + " levels)");
      for (let i = 0; i < depth; i++) if (path[i] === v) throw new Stop(FAILED, "value is cyclic");
      path[depth] = v;
      if (isArray(v)) {
        const n = v.length;
        // Every element takes at least one character and a comma.
        if (total + buf.length + 2 * n > maxChars + 1) throw tooLarge();
        buf += "[";
        for (let i = 0; i < n; i++) {
          if (i > 0) buf += ",";
          walk(v[i], depth + 1);
          if (buf.length > CHUNK) flush();
        }
        buf += "]";
      } else {
        const own = keys(v);
        buf += "{";
        let first = true;
        for (let i = 0; i < own.length; i++) {
          const name = own[i];
          const item = v[name];
          if (item === undefined) continue;
          buf += first ? member(name) : "," + member(name);
          first = false;
          walk(item, depth + 1);
          if (buf.length > CHUNK) flush();
        }
        buf += "}";
      }
      path[depth] = undefined;
    };

    try {
      walk(value, 0);
      flush();
    } catch (error) {
      if (error instanceof Stop) {
        if (error.kind === CAPPED) return [CAPPED, error.reason];
        return [error.kind, error.reason, fallback(value)];
      }
      return [FAILED, describe(error), fallback(value)];
    }
    let text = "";
    for (let i = 0; i < count; i++) text += parts[i];
    return text;
  };
})())JS";

// These must equal FAILED and ABORTED in the walker source. CAPPED, 3, has no constant here
// because it passes by both tests in cross_to_json and ends as a plain failure.
constexpr int kFailed = 1;
constexpr int kAborted = 2;

// Strings up to this many code units convert in one native call; longer
// ones in slices of it, so that a stop request (the caller's time limit)
// ends the conversion between slices: no JavaScript runs here for the
// termination to interrupt.
constexpr int kUtf8Slice = 1 << 20;
// V8's detail string of a value is cut to this many bytes.
constexpr int kMaxDetailBytes = 1024;

// Why a string gave no UTF-8: over the byte cap, or a stop request seen between slices. Callers
// turn the first into the text of too_large and the second into kExecutionTerminated.
enum class TextFailure { TooLarge, Stopped };

// A string's UTF-8, NULs included, lone surrogates as U+FFFD.
Result<std::string, TextFailure> utf8_text(v8::Isolate* isolate, v8::Local<v8::String> s, TerminationState* stop) {
  // This counts UTF-16 units, which only bounds the size from below: "é" is one unit but two
  // bytes. The byte count is therefore checked again on both paths below.
  const int units = s->Length();
  // Every UTF-16 unit takes at least one byte.
  if (static_cast<std::size_t>(units) > kMaxJsonCrossingBytes) return Err(TextFailure::TooLarge);
  if (units <= kUtf8Slice) {
    // A lone surrogate is counted as three bytes, the same as the U+FFFD that replaces it, so the
    // buffer sized here fits the written text exactly.
    const int length = s->Utf8Length(isolate);
    if (length < 0 || static_cast<std::size_t>(length) > kMaxJsonCrossingBytes) return Err(TextFailure::TooLarge);
    std::string out(static_cast<std::size_t>(length), '\0');
    s->WriteUtf8(isolate, out.data(), length, nullptr,
                 v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
    return out;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(units));
  std::vector<std::uint16_t> slice(static_cast<std::size_t>(kUtf8Slice));
  // Declared outside the slice loop because a pair can be split between two slices. Zero can mean
  // "none" since a high surrogate is at least 0xD800.
  char32_t high = 0;  // a high surrogate waiting for its pair
  for (int start = 0; start < units; start += kUtf8Slice) {
    // Looked at before each slice, the first included; strings on the short path above never look
    // at it. A null `stop` means the conversion cannot be interrupted.
    if (stop && stop->requested()) return Err(TextFailure::Stopped);
    const int n = std::min(kUtf8Slice, units - start);
    s->Write(isolate, slice.data(), start, n, v8::String::NO_NULL_TERMINATION);
    for (int i = 0; i < n; ++i) {
      const char32_t unit = slice[static_cast<std::size_t>(i)];
      if (high) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          utf8::append_code_point(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
          high = 0;
          continue;
        }
        // The waiting half had no partner. Only that half is replaced; the current unit is still
        // handled below, so D83D 0041 gives U+FFFD followed by "A".
        out += utf8::kReplacement;
        high = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) high = unit;
      else if (unit >= 0xDC00 && unit <= 0xDFFF) out += utf8::kReplacement;
      else utf8::append_code_point(out, unit);
    }
    // Checked once per slice, so `out` can pass the cap by about 3 MiB at most, three bytes for
    // each of the 1048576 units, before the loop ends.
    if (out.size() > kMaxJsonCrossingBytes) return Err(TextFailure::TooLarge);
  }
  // A string that ends in a high surrogate leaves it waiting here. Its replacement adds bytes
  // after the loop's last check, which is why the size is tested once more.
  if (high) out += utf8::kReplacement;
  if (out.size() > kMaxJsonCrossingBytes) return Err(TextFailure::TooLarge);
  return out;
}

// Describes a value for a failure report and has an answer even when V8 cannot produce the text.
// The result is never longer than 1024 bytes plus the three dots.
std::string details_of(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::TryCatch tc(isolate);
  v8::Local<v8::String> s;
  if (!value->ToDetailString(context).ToLocal(&s)) return "<unable to get detailed string for V8 value>";
  std::string out(kMaxDetailBytes, '\0');
  const int written = s->WriteUtf8(isolate, out.data(), kMaxDetailBytes, nullptr,
                                   v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  // WriteUtf8 writes whole characters only, so it may stop short of the limit; the resize drops
  // the unused NUL bytes.
  out.resize(static_cast<std::size_t>(written));
  if (s->Length() > written) out += "...";
  return out;
}

// Has the same wording as the walker's own cap reason, so a caller sees one message whichever side
// found the text too large.
std::string too_large() { return fmt::format("the JSON text is larger than {} bytes", kMaxJsonCrossingBytes); }

}  // namespace

// Running the script makes the walker capture the built-ins of `context` as they are at that
// moment, so call this before page code can replace them. A compile or run error is swallowed by
// the TryCatch and reported as an empty handle.
v8::MaybeLocal<v8::Function> compile_json_walker(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  v8::EscapableHandleScope scope(isolate);
  v8::TryCatch tc(isolate);
  auto source = v8::String::NewFromUtf8(isolate, kWalkerSource).ToLocalChecked();
  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "ext:core/json_crossing.js"));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> fn;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script) || !script->Run(context).ToLocal(&fn) ||
      !fn->IsFunction())
    return {};
  // Escape moves the function to the caller's handle scope; without it the handle would end with
  // the scope opened here.
  return scope.Escape(fn.As<v8::Function>());
}

// Needs an open handle scope and a `value` that is not empty, which Runtime::to_json ensures. Page
// code can run during the call through getters, proxy traps and the fallback's stringify.
Result<json::Value, JsonCrossingFailure> cross_to_json(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                       v8::Local<v8::Value> value) {
  auto& impl = Runtime::Impl::from(isolate);
  // Every failure carries typeof and the detail text of the whole value passed in, not of the
  // inner member that stopped the walk.
  auto failure = [&](JsonCrossingFailure::Kind kind, std::string reason) {
    v8::TryCatch tc(isolate);
    JsonCrossingFailure f;
    f.kind = kind;
    f.reason = std::move(reason);
    f.type = utf8_of(isolate, value->TypeOf(isolate));
    f.details = details_of(isolate, context, value);
    return Err(std::move(f));
  };
  // Parses one text; a failure text when it cannot cross.
  auto parse = [&](v8::Local<v8::String> s) -> Result<json::Value, std::string> {
    auto text = utf8_text(isolate, s, impl.termination.get());
    if (!text) return Err(text.error() == TextFailure::Stopped ? std::string(failure_text::kExecutionTerminated)
                                                               : too_large());
    // The depth limit given to the walker is applied here too, which matters for fallback text,
    // since the page's stringify knows nothing of it.
    auto parsed = json::parse(*text, kMaxJsonCrossingDepth);
    if (!parsed) return Err(parsed.error().to_string());
    return std::move(parsed).value();
  };

  // Primitives need no walk.
  if (value->IsNullOrUndefined()) return json::Value(nullptr);
  if (value->IsBoolean()) return json::Value(value->IsTrue());
  // Integers that fit 32 bits, signed or unsigned, become integers and other finite numbers
  // doubles: 4294967295 is an integer, 4294967296 a double. The walker keeps the same rule for
  // nested numbers by writing the latter as 4294967296.0, and negative zero as -0.0. Change both
  // together.
  if (value->IsInt32()) return json::Value(static_cast<std::int64_t>(value.As<v8::Int32>()->Value()));
  if (value->IsUint32()) return json::Value(static_cast<std::int64_t>(value.As<v8::Uint32>()->Value()));
  if (value->IsNumber()) {
    const double d = value.As<v8::Number>()->Value();
    return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
  }
  // A string at the top needs neither quoting nor parsing. Symbols and BigInts match none of these
  // branches and go to the walker, which refuses them.
  if (value->IsString()) {
    auto text = utf8_text(isolate, value.As<v8::String>(), impl.termination.get());
    if (!text)
      return failure(JsonCrossingFailure::Kind::Failed, text.error() == TextFailure::Stopped
                                                            ? std::string(failure_text::kExecutionTerminated)
                                                            : too_large());
    return json::Value(json::String(*text));
  }
  // Compiled here only if no walker has been stored yet; later calls reuse the stored function and
  // its name cache.
  if (impl.json_walker.IsEmpty()) {
    v8::Local<v8::Function> fn;
    if (!compile_json_walker(isolate, context).ToLocal(&fn))
      return failure(JsonCrossingFailure::Kind::Failed, "the JSON walker could not be compiled");
    impl.json_walker.Reset(isolate, fn);
  }
  v8::TryCatch tc(isolate);
  // The walker applies the first limit to characters, not bytes, and refuses an array whose length
  // alone must exceed it before reading any element. It reads own enumerable string keys and
  // ignores toJSON, so a Date without added members crosses as {}. Undefined members are left out,
  // while undefined array elements become null.
  v8::Local<v8::Value> argv[] = {value, v8::Number::New(isolate, static_cast<double>(kMaxJsonCrossingBytes)),
                                 v8::Number::New(isolate, static_cast<double>(kMaxJsonCrossingDepth))};
  v8::Local<v8::Value> out;
  // The walker catches what page getters throw and answers with an array, so those exceptions do
  // not arrive here as an empty result.
  if (!impl.json_walker.Get(isolate)->Call(context, v8::Undefined(isolate), 3, argv).ToLocal(&out)) {
    // Termination (or the heap running out) ends the walk; it stays pending
    // for the request's owner to see.
    if (tc.HasTerminated() || isolate->IsExecutionTerminating())
      return failure(JsonCrossingFailure::Kind::Failed, std::string(failure_text::kExecutionTerminated));
    return failure(JsonCrossingFailure::Kind::Failed, "the value could not be walked");
  }
  // A string is the walker's success answer. It can still fail here, for instance when text within
  // the character limit takes more bytes than the cap.
  if (out->IsString()) {
    auto parsed = parse(out.As<v8::String>());
    if (!parsed) return failure(JsonCrossingFailure::Kind::Failed, std::move(parsed).error());
    return std::move(parsed).value();
  }
  // Anything but a string is the array [kind, reason, fallback]. A cap gives only two elements,
  // and the read of index 2 then yields undefined, which the IsString test below passes over.
  auto answer = out.As<v8::Array>();
  v8::Local<v8::Value> kind, reason, fallback;
  if (!answer->Get(context, 0).ToLocal(&kind) || !answer->Get(context, 1).ToLocal(&reason) ||
      !answer->Get(context, 2).ToLocal(&fallback))
    return failure(JsonCrossingFailure::Kind::Failed, "the value could not be walked");
  const int code = kind->Int32Value(context).FromMaybe(kFailed);
  std::string why = reason->IsString() ? utf8_of(isolate, reason.As<v8::String>()) : std::string();
  if (code == kFailed || code == kAborted) {
    // For 1n, stringify normally throws and there is no fallback; a page that defines
    // BigInt.prototype.toJSON gets its text used instead. For a symbol, stringify returns
    // undefined, which arrives as the text "undefined", does not parse, and leaves the Aborted
    // failure below.
    if (fallback->IsString()) {
      auto parsed = parse(fallback.As<v8::String>());
      if (parsed) return std::move(parsed).value();
    }
    if (code == kAborted) return failure(JsonCrossingFailure::Kind::Aborted, std::move(why));
  }
  // Reached by caps and by failures whose fallback was absent or did not parse. The reason is the
  // walker's; the parse error of the fallback is dropped.
  return failure(JsonCrossingFailure::Kind::Failed, std::move(why));
}

// A released or default-constructed JsValue crosses as undefined and so gives JSON null, not a
// failure.
Result<json::Value, JsonCrossingFailure> Runtime::to_json(const JsValue& value) {
  Scope scope(*this);
  auto local = value.get(scope.isolate());
  if (local.IsEmpty()) local = v8::Undefined(scope.isolate());
  return cross_to_json(scope.isolate(), scope.context(), local);
}

}  // namespace kelp::runtime
