// The error value of every fallible operation outside configuration loading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "errors/error_source.h"

namespace kelp {

struct ErrorMetadata {
  std::string code;
  std::optional<std::map<std::string, std::string>> details;
  std::optional<std::string> source;
  ErrorSourcePtr error_source;  // null when absent

  // "ErrorMetadata { code: \"..\", details: None, source: None, error_source: None }"
  std::string debug() const;
};

class ServerError {
 public:
  // Fixed order; the numbers are part of the contract.
  enum class Kind : std::uint8_t {
    NotFound = 0,
    Validation = 1,
    Internal = 2,
    BadRequest = 3,
    Serialization = 4,
    Deserialization = 5,
    State = 6,
    Network = 7,
    Timeout = 8,
    ServerError = 9,
    JsExecution = 10,
    JsRuntime = 11,
    IoError = 12,
  };

  ServerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static ServerError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ServerError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static ServerError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static ServerError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static ServerError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static ServerError deserialization(std::string m) { return {Kind::Deserialization, std::move(m)}; }
  static ServerError state(std::string m) { return {Kind::State, std::move(m)}; }
  static ServerError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static ServerError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static ServerError server_error(std::string m) { return {Kind::ServerError, std::move(m)}; }
  static ServerError js_execution(std::string m) { return {Kind::JsExecution, std::move(m)}; }
  static ServerError js_runtime(std::string m) { return {Kind::JsRuntime, std::move(m)}; }
  static ServerError io_error(std::string m) { return {Kind::IoError, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<ErrorMetadata>& metadata() const { return metadata_; }

  ServerError with_metadata(ErrorMetadata metadata) && {
    metadata_ = std::move(metadata);
    return std::move(*this);
  }

  // The kind's prefix followed by the message; Internal shows the message alone.
  std::string display() const;
  // Kind name, then ("message", metadata-or-None), e.g. Internal("x", None).
  std::string debug() const;
  // The metadata's underlying error, or null.
  const ErrorSource* cause() const;

 private:
  Kind kind_;
  std::string message_;
  std::optional<ErrorMetadata> metadata_;
};

// "NotFound" .. "IoError".
std::string_view kind_name(ServerError::Kind kind);
// "Not found: " .. "I/O error: "; empty for Internal.
std::string_view display_prefix(ServerError::Kind kind);

inline std::ostream& operator<<(std::ostream& os, const ServerError& e) { return os << e.display(); }

}  // namespace kelp

// `{}` formats the display text.
template <>
struct fmt::formatter<kelp::ServerError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kelp::ServerError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
