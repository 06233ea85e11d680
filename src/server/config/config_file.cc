/*
 * Turns a TOML document into a Config. Each record has a static list of fields, pairing a key with
 * a reader that checks one node and stores it in a member. One generic mapper walks a table or
 * array against such a list, and a nested record is just a field whose reader calls the mapper
 * again. The first problem stops the walk, and its source position is then turned into a message
 * quoting the offending line. Loading from disk adds only the read and an encoding check before
 * the same parse.
 */
#include "server/config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "util/utf8.h"

namespace kelp {

namespace {

// A mapping problem and where in the document it lies (line 0: nowhere).
struct Problem {
  std::string text;
  toml::source_position at{};
};

using Step = Result<void, Problem>;

Unexpected<Problem> problem(std::string text, const toml::source_region& where) {
  return Err(Problem{std::move(text), where.begin});
}

// "integer `70000`", "string `8000`", "table" ...
std::string describe(const toml::node& node) {
  std::ostringstream os;
  switch (node.type()) {
    case toml::node_type::string: os << "string `" << node.as_string()->get() << '`'; break;
    case toml::node_type::integer: os << "integer `" << node.as_integer()->get() << '`'; break;
    case toml::node_type::floating_point:
      // A stream prints six significant digits by default, so 1.2345678 would come out as 1.23457;
      // fmt gives the shortest text that reads back as the same number.
      os << "float `" << fmt::format("{}", node.as_floating_point()->get()) << '`';
      break;
    case toml::node_type::boolean:
      os << "boolean `" << (node.as_boolean()->get() ? "true" : "false") << '`';
      break;
    case toml::node_type::date: os << "date `" << node.as_date()->get() << '`'; break;
    case toml::node_type::time: os << "time `" << node.as_time()->get() << '`'; break;
    case toml::node_type::date_time: os << "datetime `" << node.as_date_time()->get() << '`'; break;
    case toml::node_type::array: os << "array"; break;
    case toml::node_type::table: os << "table"; break;
    default: os << "nothing"; break;
  }
  return os.str();
}

Unexpected<Problem> invalid_type(const toml::node& node, std::string_view expected) {
  return problem(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source());
}

Step read_string(const toml::node& node, std::string& out) {
  if (!node.is_string()) return invalid_type(node, "a string");
  out = node.as_string()->get();
  return {};
}

// Reads into a local first, so `out` keeps its value when the node is not a string. An absent key
// does not reach this reader at all, and the member then keeps its default.
Step read_optional_string(const toml::node& node, std::optional<std::string>& out) {
  std::string s;
  if (auto r = read_string(node, s); !r) return r;
  out = std::move(s);
  return {};
}

Step read_path(const toml::node& node, std::filesystem::path& out) {
  if (!node.is_string()) return invalid_type(node, "path string");
  out = node.as_string()->get();
  return {};
}

Step read_bool(const toml::node& node, bool& out) {
  if (!node.is_boolean()) return invalid_type(node, "a boolean");
  out = node.as_boolean()->get();
  return {};
}

// The integer field types, named in the expected text of a problem. (size_t
// and uint64_t may be one C++ type, hence the tag.)
enum class Unsigned { U16, U64, Size };

constexpr std::string_view unsigned_name(Unsigned u) {
  switch (u) {
    case Unsigned::U16: return "uint16_t";
    case Unsigned::Size: return "size_t";
    default: return "uint64_t";
  }
}

template <class T, Unsigned U>
Step read_unsigned(const toml::node& node, T& out) {
  if (!node.is_integer()) return invalid_type(node, unsigned_name(U));
  const std::int64_t v = node.as_integer()->get();
  // TOML integers are signed 64-bit, so the sign is tested first: cast directly, -1 would become
  // 2^64-1 and pass for a 64-bit field. For uint16_t the ceiling is 65535, so 70000 is refused
  // with "invalid value: integer `70000`, expected uint16_t".
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
    return problem(fmt::format("invalid value: {}, expected {}", describe(node), unsigned_name(U)),
                   node.source());
  }
  out = static_cast<T>(v);
  return {};
}

// The names must match exactly, so `production` in lower case is an unknown variant. Tables and
// other non-string nodes are both refused, with different messages.
Step read_mode(const toml::node& node, ServerMode& out) {
  if (node.is_table()) return invalid_type(node, "a string");
  if (!node.is_string()) return problem("wanted string or table", node.source());
  const std::string& s = node.as_string()->get();
  if (s == "Development") {
    out = ServerMode::Development;
  } else if (s == "Production") {
    out = ServerMode::Production;
  } else {
    return problem(fmt::format("unknown variant `{}`, expected `Development` or `Production`", s),
                   node.source());
  }
  return {};
}

// One entry of a record's field list. The reader both checks the node and writes into the record,
// so the mapper needs to know nothing about member types.
template <class Rec>
struct Field {
  std::string_view name;
  // Consulted only for tables; the array form needs an element for every field, optional or not.
  bool required;
  std::function<Step(const toml::node&, Rec&)> read;
};

// The table's entries in document order (toml::table keeps them sorted).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& t) {
  // The pointers lead into `t`, so the result is usable only while that table is alive and
  // unchanged.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : t) entries.emplace_back(&key, &node);
  auto pos = [](const toml::key* k) {
    const auto& b = k->source().begin;
    return std::pair{b.line, b.column};
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return pos(a.first) < pos(b.first); });
  return entries;
}

// Fills `out` from a table (any keys order, unknown keys skipped) or from an
// array holding the fields in declared order.
template <class Rec>
Step map_record(const toml::node& node, Rec& out, std::string_view struct_name,
                std::span<const Field<Rec>> fields, bool top_level = false) {
  if (const toml::array* arr = node.as_array()) {
    // The length must match exactly because position is the only link between element and field:
    // an array for `server` needs five elements, origin included.
    if (arr->size() != fields.size()) {
      return problem(fmt::format("invalid length {}, expected {} with {} elements", arr->size(),
                                 struct_name, fields.size()),
                     node.source());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto r = fields[i].read((*arr)[i], out); !r) return r;
    }
    return {};
  }
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, struct_name);

  std::vector<bool> seen(fields.size(), false);
  // Document order decides which of several bad values is reported: the one written first, not the
  // one whose key sorts first.
  for (const auto& [key, value] : in_document_order(*table)) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const Field<Rec>& f) { return f.name == key->str(); });
    if (it == fields.end()) continue;
    if (auto r = it->read(*value, out); !r) return r;
    seen[static_cast<std::size_t>(it - fields.begin())] = true;
  }
  // Runs only after the known keys present were read without a problem, so a bad value is reported
  // ahead of a missing key. Among missing keys the first declared wins.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      Problem p{fmt::format("missing field `{}`", fields[i].name), {}};
      if (!top_level) p.at = node.source().begin;
      return Err(std::move(p));
    }
  }
  return {};
}

// Wraps a member pointer and a reader into an entry of uniform signature. T is deduced from both,
// so a reader whose output type differs from the member's does not compile.
template <class Rec, class T>
Field<Rec> field(std::string_view name, T Rec::*member, Step (*read)(const toml::node&, T&),
                 bool required = true) {
  return {name, required, [member, read](const toml::node& n, Rec& r) { return read(n, r.*member); }};
}

// The order of entries matters: it is the element order of the array form and the order in which
// missing keys are looked for. As with the lists below, the vector is built once, on the first
// call.
const std::vector<Field<ServerConfig>>& server_fields() {
  static const std::vector<Field<ServerConfig>> f = {
      field("host", &ServerConfig::host, read_string),
      field("port", &ServerConfig::port, read_unsigned<std::uint16_t, Unsigned::U16>),
      field("origin", &ServerConfig::origin, read_optional_string, false),
      field("enable_logging", &ServerConfig::enable_logging, read_bool),
      field("timeout_seconds", &ServerConfig::timeout_seconds, read_unsigned<std::uint64_t, Unsigned::U64>),
  };
  return f;
}

const std::vector<Field<ViteConfig>>& vite_fields() {
  static const std::vector<Field<ViteConfig>> f = {
      field("host", &ViteConfig::host, read_string),
      field("port", &ViteConfig::port, read_unsigned<std::uint16_t, Unsigned::U16>),
      field("enable_hmr_proxy", &ViteConfig::enable_hmr_proxy, read_bool),
      field("ws_protocol", &ViteConfig::ws_protocol, read_string),
  };
  return f;
}

const std::vector<Field<StaticConfig>>& static_fields() {
  static const std::vector<Field<StaticConfig>> f = {
      field("dev_public_dir", &StaticConfig::dev_public_dir, read_path),
      field("prod_public_dir", &StaticConfig::prod_public_dir, read_path),
      field("enable_directory_listing", &StaticConfig::enable_directory_listing, read_bool),
      field("cache_control", &StaticConfig::cache_control, read_string),
  };
  return f;
}

const std::vector<Field<RscConfig>>& rsc_fields() {
  static const std::vector<Field<RscConfig>> f = {
      field("enable_ssr", &RscConfig::enable_ssr, read_bool),
      field("enable_streaming", &RscConfig::enable_streaming, read_bool),
      field("component_cache_size", &RscConfig::component_cache_size, read_unsigned<std::size_t, Unsigned::Size>),
      field("render_timeout_ms", &RscConfig::render_timeout_ms, read_unsigned<std::uint64_t, Unsigned::U64>),
      field("script_execution_timeout_ms", &RscConfig::script_execution_timeout_ms,
            read_unsigned<std::uint64_t, Unsigned::U64>),
      field("enable_hot_reload", &RscConfig::enable_hot_reload, read_bool),
  };
  return f;
}

// Makes a nested record look like any other field. The list is captured by reference and must
// outlive the entry; the lists passed in are function-local statics, which last until the program
// exits.
template <class Rec>
Field<Config> record_field(std::string_view name, Rec Config::*member, std::string_view struct_name,
                           const std::vector<Field<Rec>>& fields) {
  return {name, true, [=, &fields](const toml::node& n, Config& c) {
            return map_record<Rec>(n, c.*member, struct_name, fields);
          }};
}

const std::vector<Field<Config>>& config_fields() {
  static const std::vector<Field<Config>> f = {
      field("mode", &Config::mode, read_mode),
      record_field("server", &Config::server, "struct ServerConfig", server_fields()),
      record_field("vite", &Config::vite, "struct ViteConfig", vite_fields()),
      record_field("static_files", &Config::static_files, "struct StaticConfig", static_fields()),
      record_field("rsc", &Config::rsc, "struct RscConfig", rsc_fields()),
  };
  return f;
}

// The problem text, then the position and the offending line with a marker.
std::string frame(std::string_view text, const toml::source_position& at, std::string_view doc) {
  std::string out(text);
  if (at.line == 0) return out;
  out += fmt::format(" at line {}, column {}", at.line, at.column);

  std::size_t start = 0;
  for (toml::source_index l = 1; l < at.line && start != std::string_view::npos; ++l) {
    start = doc.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos || start > doc.size()) return out;
  std::string_view line = doc.substr(start, doc.find('\n', start) - start);
  if (line.ends_with('\r')) line.remove_suffix(1);

  // Columns count code points; keep tabs so the marker lines up.
  std::string pad;
  std::size_t i = 0;
  for (toml::source_index col = 1; col < at.column && i < line.size(); ++col) {
    // At least one byte is consumed per column, so the loop advances whatever length is reported.
    const std::size_t len = std::max<std::size_t>(1, utf8::sequence_length(line, i));
    pad += line[i] == '\t' ? '\t' : ' ';
    i += len;
  }
  const std::string gutter = std::to_string(at.line);
  out += fmt::format("\n{} | {}\n{} | {}^", gutter, line, std::string(gutter.size(), ' '), pad);
  return out;
}

// Reads a whole file; the error is the operating system's text.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::generic_category().message(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is not a failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is saved first.
      const int err = errno;
      ::close(fd);
      return Err(std::generic_category().message(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<Config, ConfigError> load_config_file(const std::filesystem::path& path) {
  auto data = read_whole_file(path);
  if (!data) return Err(ConfigError::read_file(std::move(data).error()));
  // Checked before parsing, so a wrongly encoded file is reported as a read failure and not as a
  // TOML error.
  if (!utf8::is_valid(data.value())) return Err(ConfigError::read_file("stream did not contain valid UTF-8"));
  return parse_config_toml(data.value());
}

Result<Config, ConfigError> parse_config_toml(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Err(ConfigError::parse_toml(frame(e.description(), e.source().begin, text)));
  }
  // Of the keys listed above, only server.origin can still hold its default once mapping succeeds,
  // as the rest are required.
  Config config;
  const std::vector<Field<Config>>& fields = config_fields();
  if (auto r = map_record<Config>(doc, config, "struct Config", fields, true); !r) {
    return Err(ConfigError::parse_toml(frame(r.error().text, r.error().at, text)));
  }
  return config;
}

}  // namespace kelp
