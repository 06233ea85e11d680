/*
 * Pins down the two text forms of the error types. Display is a prefix for the kind and the
 * untouched message; debug is the kind's name with the quoted message and any metadata, the form
 * that the process tests see on stderr after "Error: ". The quoting is tested directly through
 * debug_quote and again through ServerError, since both must agree. ConfigError is checked for its
 * display form alone.
 */
#include <gtest/gtest.h>

#include <memory>

#include "errors/config_error.h"
#include "errors/debug_text.h"
#include "errors/server_error.h"

namespace kelp {
namespace {

using Kind = ServerError::Kind;

TEST(ServerErrorTest, DisplayIsPrefixThenMessage) {
  struct Case {
    Kind kind;
    const char* name;
    const char* display;
  };
  // Internal is the one kind without a prefix, so its display is the bare message.
  const Case cases[] = {
      {Kind::NotFound, "NotFound", "Not found: x"},
      {Kind::Validation, "Validation", "Validation error: x"},
      {Kind::Internal, "Internal", "x"},
      {Kind::BadRequest, "BadRequest", "Bad request: x"},
      {Kind::Serialization, "Serialization", "Serialization error: x"},
      {Kind::Deserialization, "Deserialization", "Deserialization error: x"},
      {Kind::State, "State", "State error: x"},
      {Kind::Network, "Network", "Network error: x"},
      {Kind::Timeout, "Timeout", "Timeout error: x"},
      {Kind::ServerError, "ServerError", "Server error: x"},
      {Kind::JsExecution, "JsExecution", "JavaScript execution error: x"},
      {Kind::JsRuntime, "JsRuntime", "JavaScript runtime error: x"},
      {Kind::IoError, "IoError", "I/O error: x"},
  };
  for (const auto& c : cases) {
    ServerError e(c.kind, "x");
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(fmt::format("{}", e), c.display);
    EXPECT_EQ(e.debug(), std::string(c.name) + "(\"x\", None)");
  }
  // The table has thirteen rows, which fits values 0 to 12. A kind put in before IoError shifts
  // this number and points to the missing row.
  EXPECT_EQ(static_cast<int>(Kind::IoError), 12);
}

TEST(ServerErrorTest, DebugEscapesMessage) {
  struct Case {
    std::string message;
    std::string quoted;
  };
  // The explicit length 9 keeps the NUL byte inside the string. In the no-break space row the
  // literal is split because a hex escape would otherwise swallow the following b as another
  // digit. Code points are written in lower-case hex without padding, and a byte that is not UTF-8
  // becomes U+FFFD, itself escaped.
  const Case cases[] = {
      {"Server port cannot be 0", R"("Server port cannot be 0")"},
      {"\"hi\"\n", R"("\"hi\"\n")"},
      {std::string("a\\b\tc\rd\0e", 9), R"("a\\b\tc\rd\0e")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93", "\"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93\""},
      {"e\xCC\x81", R"("e\u{301}")"},                 // combining acute accent
      {"a\xC2\xA0" "b\xE2\x80\x8B", R"("a\u{a0}b\u{200b}")"},  // no-break space, zero width space
      {"'single' and space", R"("'single' and space")"},
      {"bad \xFF byte", R"("bad \u{fffd} byte")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.message), c.quoted) << c.quoted;
    EXPECT_EQ(ServerError::internal(c.message).debug(), "Internal(" + c.quoted + ", None)");
  }
  // Display leaves the message untouched.
  EXPECT_EQ(ServerError::not_found("h\xC3\xA9").display(), "Not found: h\xC3\xA9");
}

// Its two forms differ, so the test can tell which of them ends up in the parent's output.
class TestSource : public ErrorSource {
 public:
  explicit TestSource(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  std::string debug() const override { return "TestSource(" + debug_quote(text_) + ")"; }

 private:
  std::string text_;
};

TEST(ServerErrorTest, MetadataDebugAndCause) {
  ServerError plain = ServerError::internal("m");
  EXPECT_EQ(plain.cause(), nullptr);

  // Metadata without an error source still gives a null cause.
  ServerError code_only = ServerError::internal("m").with_metadata({"E1", std::nullopt, std::nullopt, nullptr});
  EXPECT_EQ(code_only.cause(), nullptr);
  EXPECT_EQ(code_only.debug(),
            R"(Internal("m", Some(ErrorMetadata { code: "E1", details: None, source: None, error_source: None })))");
  EXPECT_EQ(code_only.display(), "m");

  auto src = std::make_shared<TestSource>("disk \"full\"");
  // The details go in as b, a and come out as a, b, because std::map orders its keys; the debug
  // text is thus stable.
  ServerError full = ServerError::io_error("write failed")
                         .with_metadata({"IO", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}},
                                         "writer", src});
  ASSERT_NE(full.cause(), nullptr);
  EXPECT_EQ(full.cause()->display(), "disk \"full\"");
  EXPECT_EQ(full.debug(),
            R"(IoError("write failed", Some(ErrorMetadata { code: "IO", details: Some({"a": "1", "b": "2"}), )"
            R"(source: Some("writer"), error_source: Some(TestSource("disk \"full\"")) })))");
  EXPECT_EQ(full.display(), "I/O error: write failed");
}

TEST(ConfigErrorTest, Display) {
  EXPECT_EQ(ConfigError::invalid_mode("staging").display(), "Invalid mode: staging");
  EXPECT_EQ(ConfigError::invalid_port("70000").display(), "Invalid port: 70000");
  EXPECT_EQ(ConfigError::invalid_vite_port("x").display(), "Invalid Vite port: x");
  // An empty value leaves the prefix with its trailing space.
  EXPECT_EQ(ConfigError::invalid_timeout("").display(), "Invalid timeout: ");
  EXPECT_EQ(ConfigError::read_file("No such file or directory").display(),
            "Failed to read config file: No such file or directory");
  EXPECT_EQ(fmt::format("{}", ConfigError::parse_toml("bad")), "Failed to parse TOML: bad");
}

}  // namespace
}  // namespace kelp
