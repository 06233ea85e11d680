/*
 * Walks an id one UTF-8 sequence at a time and returns the first problem it meets, or nothing.
 */
#include "server/http/component_id.h"

#include "util/utf8.h"

namespace kelp::http {

std::optional<std::string> component_id_problem(std::string_view id) {
  if (id.empty()) return "component id is empty";
  if (id.size() > kMaxComponentIdBytes) return "component id is longer than 1024 bytes";
  for (std::size_t i = 0; i < id.size();) {
    const std::size_t len = utf8::sequence_length(id, i);
    if (len == 0) return "component id is not valid UTF-8";
    const unsigned char c = static_cast<unsigned char>(id[i]);
    // ASCII controls are one-byte sequences, so longer ones skip this test; 0x7F is DEL.
    if (len == 1 && (c < 0x20 || c == 0x7F)) return "component id contains a control character";
    i += len;
  }
  return std::nullopt;
}

}  // namespace kelp::http
