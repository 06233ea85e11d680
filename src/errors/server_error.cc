/*
 * Renders ServerError values as text in two forms and exposes their cause. display joins a prefix
 * for the kind to the message, while debug nests the quoted message and the metadata, down to the
 * underlying error's own debug text. Both start from a table keyed by kind, so a new kind needs an
 * entry in each.
 */
#include "errors/server_error.h"

#include "errors/debug_text.h"

namespace kelp {

std::string_view kind_name(ServerError::Kind kind) {
  switch (kind) {
    case ServerError::Kind::NotFound: return "NotFound";
    case ServerError::Kind::Validation: return "Validation";
    case ServerError::Kind::Internal: return "Internal";
    case ServerError::Kind::BadRequest: return "BadRequest";
    case ServerError::Kind::Serialization: return "Serialization";
    case ServerError::Kind::Deserialization: return "Deserialization";
    case ServerError::Kind::State: return "State";
    case ServerError::Kind::Network: return "Network";
    case ServerError::Kind::Timeout: return "Timeout";
    case ServerError::Kind::ServerError: return "ServerError";
    case ServerError::Kind::JsExecution: return "JsExecution";
    case ServerError::Kind::JsRuntime: return "JsRuntime";
    case ServerError::Kind::IoError: return "IoError";
  }
  // Reached only for a value outside the enumerators, which is then named like Internal;
  // display_prefix matches this by returning an empty prefix.
  return "Internal";
}

std::string_view display_prefix(ServerError::Kind kind) {
  switch (kind) {
    case ServerError::Kind::NotFound: return "Not found: ";
    case ServerError::Kind::Validation: return "Validation error: ";
    case ServerError::Kind::Internal: return "";
    case ServerError::Kind::BadRequest: return "Bad request: ";
    case ServerError::Kind::Serialization: return "Serialization error: ";
    case ServerError::Kind::Deserialization: return "Deserialization error: ";
    case ServerError::Kind::State: return "State error: ";
    case ServerError::Kind::Network: return "Network error: ";
    case ServerError::Kind::Timeout: return "Timeout error: ";
    case ServerError::Kind::ServerError: return "Server error: ";
    case ServerError::Kind::JsExecution: return "JavaScript execution error: ";
    case ServerError::Kind::JsRuntime: return "JavaScript runtime error: ";
    case ServerError::Kind::IoError: return "I/O error: ";
  }
  return "";
}

// Metadata does not appear here, so a Timeout with message "slow" reads "Timeout error: slow" with
// or without it.
std::string ServerError::display() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

// The same error without metadata gives Timeout("slow", None). Quoting the message keeps line
// breaks and quotes in it from blurring the structure.
std::string ServerError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += debug_quote(message_);
  out += ", ";
  out += metadata_ ? "Some(" + metadata_->debug() + ")" : "None";
  out += ')';
  return out;
}

// The pointer is borrowed from the shared error_source, so it stays valid only while this error or
// another holder keeps that object alive.
const ErrorSource* ServerError::cause() const {
  return metadata_ && metadata_->error_source ? metadata_->error_source.get() : nullptr;
}

// Details come from a std::map and so appear in key order, e.g. Some({"a": "1", "b": "2"}). An
// empty map prints Some({}), distinct from None. error_source is not quoted, because its debug
// text is already in debug form.
std::string ErrorMetadata::debug() const {
  std::string out = "ErrorMetadata { code: " + debug_quote(code) + ", details: ";
  if (details) {
    out += "Some({";
    bool first = true;
    for (const auto& [key, value] : *details) {
      if (!first) out += ", ";
      first = false;
      out += debug_quote(key) + ": " + debug_quote(value);
    }
    out += "})";
  } else {
    out += "None";
  }
  out += ", source: ";
  out += source ? "Some(" + debug_quote(*source) + ")" : "None";
  out += ", error_source: ";
  out += error_source ? "Some(" + error_source->debug() + ")" : "None";
  out += " }";
  return out;
}

}  // namespace kelp
