/*
 * Checks reading the configuration from TOML text and from disk. One complete document and its
 * matching record serve as the base: tests edit a single piece of the text, then compare either
 * the resulting record or the error. Problems in the content are reported as ParseToml with a
 * position, while files that cannot be read or are not UTF-8 are reported as ReadFile.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/config/config_file.h"

namespace kelp {
namespace {

namespace fs = std::filesystem;

// Every key but server.origin, with values that differ from the defaults.
constexpr std::string_view kFull = R"(mode = "Production"

[server]
host = "0.0.0.0"
port = 8080
enable_logging = false
timeout_seconds = 45

[vite]
host = "vite.local"
port = 5173
enable_hmr_proxy = false
ws_protocol = "hmr"

[static_files]
dev_public_dir = "web"
prod_public_dir = "build"
enable_directory_listing = true
cache_control = "no-cache"

[rsc]
enable_ssr = false
enable_streaming = false
component_cache_size = 10
render_timeout_ms = 100
script_execution_timeout_ms = 200
enable_hot_reload = false
)";

// The record that kFull must produce. Change the two together, and keep the values in the order of
// the struct fields. The nullopt is server.origin, the one key kFull leaves out.
Config full_config() {
  Config c;
  c.mode = ServerMode::Production;
  c.server = {"0.0.0.0", 8080, std::nullopt, false, 45};
  c.vite = {"vite.local", 5173, false, "hmr"};
  c.static_files = {"web", "build", true, "no-cache"};
  c.rsc = {false, false, 10, 100, 200, false};
  return c;
}

// kFull with the first occurrence of `from` replaced.
std::string edit(std::string_view from, std::string_view to) {
  // Just the first match changes, so "port = 8080" and "port = 5173" are spelled out to pick the
  // server or the Vite port. If the text is not found, the check reports it and replace() then
  // throws, since npos is past the end of the string.
  std::string s(kFull);
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(ConfigFileTest, LoadsEveryForm) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> expect;  // applied to full_config()
  };
  // Placement decides which table a key belongs to. Text added after the port line falls under
  // [server], and so does the `extra` array put before [vite]. The inline vite table has to come
  // before the first header to count as top level. An array fills the fields by position, so
  // origin, optional as a key, must be given there.
  const Case cases[] = {
      {"full", std::string(kFull), [](Config&) {}},
      {"origin", edit("port = 8080", "port = 8080\norigin = \"https://a.test\""),
       [](Config& c) { c.server.origin = "https://a.test"; }},
      {"empty origin", edit("port = 8080", "port = 8080\norigin = \"\""), [](Config& c) { c.server.origin = ""; }},
      {"port zero", edit("port = 8080", "port = 0"), [](Config& c) { c.server.port = 0; }},
      {"strings as they are", edit("host = \"0.0.0.0\"", "host = \" \""), [](Config& c) { c.server.host = " "; }},
      {"unknown keys", "extra = 1\n" + edit("[vite]", "extra = [1, \"x\"]\n[server.nested]\na = 1\n[vite]"),
       [](Config&) {}},
      {"inline table and any key order",
       "vite = { ws_protocol = \"hmr\", port = 5173, enable_hmr_proxy = false, host = \"vite.local\" }\n" +
           edit("[vite]\nhost = \"vite.local\"\nport = 5173\nenable_hmr_proxy = false\nws_protocol = \"hmr\"\n", ""),
       [](Config&) {}},
      {"arrays for tables",
       "mode = \"Development\"\n"
       "server = [\"h\", 1, \"o\", true, 2]\n"
       "vite = [\"v\", 3, true, \"p\"]\n"
       "static_files = [\"d\", \"e\", false, \"c\"]\n"
       "rsc = [true, true, 4, 5, 6, true]\n",
       [](Config& c) {
         // The array text is not built from kFull, so the whole expected record is replaced
         // instead of being adjusted.
         c = Config{ServerMode::Development, {"h", 1, "o", true, 2}, {"v", 3, true, "p"},
                    {"d", "e", false, "c"}, {true, true, 4, 5, 6, true}};
       }},
  };
  for (const auto& c : cases) {
    auto r = parse_config_toml(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    // Starts afresh from the base record for each row, so one row's change cannot leak into the
    // next.
    Config expected = full_config();
    c.expect(expected);
    EXPECT_EQ(r.value(), expected) << c.name;
  }
}

TEST(ConfigFileTest, ProblemTexts) {
  struct Case {
    std::string text;
    std::string problem;  // first line of the ParseToml payload, position stripped
  };
  // Edits use kFull to break one thing at a time, so the rest of the document cannot be the cause.
  // Numbers are checked against the field's type: 70000 is an integer but does not fit 16 bits, so
  // it is an invalid value, while "8080" in quotes is an invalid type. Numbers in strings are not
  // converted.
  const Case cases[] = {
      {"", "missing field `mode`"},
      {edit("mode = \"Production\"", "mode = \"development\""),
       "unknown variant `development`, expected `Development` or `Production`"},
      {edit("mode = \"Production\"", "mode = 1"), "wanted string or table"},
      {edit("mode = \"Production\"", "mode = [\"Production\"]"), "wanted string or table"},
      {edit("mode = \"Production\"", "mode = { Production = {} }"), "invalid type: table, expected a string"},
      {edit("mode = \"Production\"", ""), "missing field `mode`"},
      {edit("port = 8080", "port = 70000"), "invalid value: integer `70000`, expected uint16_t"},
      {edit("port = 5173", "port = -1"), "invalid value: integer `-1`, expected uint16_t"},
      {edit("port = 8080", "port = \"8080\""), "invalid type: string `8080`, expected uint16_t"},
      {edit("render_timeout_ms = 100", "render_timeout_ms = \"8000\""),
       "invalid type: string `8000`, expected uint64_t"},
      {edit("timeout_seconds = 45", "timeout_seconds = -5"), "invalid value: integer `-5`, expected uint64_t"},
      {edit("component_cache_size = 10", "component_cache_size = 1.5"),
       "invalid type: float `1.5`, expected size_t"},
      {edit("enable_logging = false", "enable_logging = \"yes\""), "invalid type: string `yes`, expected a boolean"},
      {edit("host = \"0.0.0.0\"", "host = 1979-05-27"), "invalid type: date `1979-05-27`, expected a string"},
      {edit("cache_control = \"no-cache\"", "cache_control = true"), "invalid type: boolean `true`, expected a string"},
      {edit("dev_public_dir = \"web\"", "dev_public_dir = 1"), "invalid type: integer `1`, expected path string"},
      {edit("enable_hot_reload = false", ""), "missing field `enable_hot_reload`"},
      {edit("timeout_seconds = 45", ""), "missing field `timeout_seconds`"},
      {"rsc = 5\n" + std::string(kFull).substr(0, std::string(kFull).find("[rsc]")),
       "invalid type: integer `5`, expected struct RscConfig"},
      {"static_files = \"x\"\n" + edit("[static_files]", ""),
       "invalid type: string `x`, expected struct StaticConfig"},
      {std::string(kFull).substr(0, std::string(kFull).find("[rsc]")), "missing field `rsc`"},
      {"mode = \"Development\"\nserver = [\"h\", 1, \"o\"]\n",
       "invalid length 3, expected struct ServerConfig with 5 elements"},
      {"mode = \"Development\"\nserver = [\"h\", 1, \"o\", true, 2, 3]\n",
       "invalid length 6, expected struct ServerConfig with 5 elements"},
      {"mode = \"Development\"\nserver = [\"h\", 1, 2, true, 2]\n", "invalid type: integer `2`, expected a string"},
      // Document order decides which of two problems is reported.
      {edit("host = \"0.0.0.0\"\nport = 8080", "port = 70000\nhost = 1"),
       "invalid value: integer `70000`, expected uint16_t"},
      {edit("host = \"0.0.0.0\"\nport = 8080", "port = 8080\nhost = 1"), "invalid type: integer `1`, expected a string"},
      // A bad value beats a missing key of the same table.
      {edit("enable_ssr = false", "enable_ssr = 1"), "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_toml(c.text);
    ASSERT_FALSE(r.ok()) << c.problem;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::ParseToml);
    const std::string& payload = r.error().payload();
    // Cuts the payload down to its first line and then removes the position. When either mark is
    // absent, find() gives npos and substr() keeps the whole text, so messages without a position
    // pass through unchanged.
    std::string first = payload.substr(0, payload.find('\n'));
    first = first.substr(0, first.find(" at line "));
    EXPECT_EQ(first, c.problem) << payload;
  }
}

TEST(ConfigFileTest, ProblemShowsLine) {
  auto r = parse_config_toml(edit("port = 8080", "port = 70000"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Failed to parse TOML: invalid value: integer `70000`, expected uint16_t at line 5, column 8\n"
            "5 | port = 70000\n"
            "  |        ^");

  struct Syntax {
    std::string text;
    const char* line;  // position expected in the reader's text
  };
  const Syntax syntax[] = {
      {edit("port = 8080", "port = 8080\nport = 1"), "line 6"},  // key defined twice
      {edit("mode = \"Production\"", "mode = "), "line 1"},
      {edit("[vite]", "[vite"), "line 9"},
  };
  for (const auto& s : syntax) {
    auto e = parse_config_toml(s.text);
    ASSERT_FALSE(e.ok()) << s.line;
    EXPECT_EQ(e.error().kind(), ConfigError::Kind::ParseToml);
    // For broken syntax just the line is checked, because the wording comes from the TOML reader
    // and not from the configuration code.
    EXPECT_NE(e.error().payload().find(s.line), std::string::npos) << e.error().payload();
  }
}

TEST(ConfigFileTest, LoadFromDisk) {
  // The process id in the name keeps test runs that happen at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("kelp_config_file_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "good.toml") << kFull;
  // The byte F6 cannot occur in valid UTF-8. The text would also be an incomplete match for any
  // mode, but the encoding is checked first, so the error is ReadFile and not ParseToml.
  std::ofstream(dir / "latin1.toml") << "mode = \"Pr\xF6\"\n";

  auto good = load_config_file(dir / "good.toml");
  ASSERT_TRUE(good.ok()) << good.error().display();
  EXPECT_EQ(good.value(), full_config());

  struct Bad {
    fs::path path;
    const char* display;
  };
  // The three rows fail at different points: the file does not exist, the path is a directory, and
  // the bytes are read but are not valid text. All of them must come back as ReadFile.
  const Bad bad[] = {
      {dir / "missing.toml", "Failed to read config file: No such file or directory"},
      {dir, "Failed to read config file: Is a directory"},
      {dir / "latin1.toml", "Failed to read config file: stream did not contain valid UTF-8"},
  };
  for (const auto& b : bad) {
    auto r = load_config_file(b.path);
    ASSERT_FALSE(r.ok()) << b.display;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::ReadFile);
    EXPECT_EQ(r.error().display(), b.display);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelp
