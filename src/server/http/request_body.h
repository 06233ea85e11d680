// JSON request bodies of the API's POST routes: the records they decode
// into, the Content-Type rule and the refusals (415, 400, 422).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/request.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::http {

struct RegisterRequest {
  std::string component_id;
  std::string component_code;
};

struct RegisterClientRequest {
  std::string component_id;
  std::string file_path;
  std::string export_name;
};

struct HmrRegisterRequest {
  std::string file_path;
};

struct RenderRequest {
  std::string component_id;
  std::optional<json::Value> props;  // absent or null: not given
  std::optional<bool> ssr;
};

// Arrays and objects of a decoded value may nest this deep, the body's own
// object or array being the first level.
inline constexpr std::size_t kBodyNestingLimit = 127;

// "application/json", or any application type with the +json suffix, with
// or without parameters; letter case does not matter.
bool is_json_media_type(std::string_view content_type);

// The 415 answer when the head's first Content-Type is not JSON.
std::optional<Response> json_content_type_refusal(const Message& head);

// Decoding a collected body: the record, or the complete refusal answer
// (400 for a fault of the JSON text, 422 for JSON that does not fit or a
// component id that names no component).
Result<RegisterRequest, Response> read_register_request(std::string_view body);
Result<RegisterClientRequest, Response> read_register_client_request(std::string_view body);
Result<HmrRegisterRequest, Response> read_hmr_register_request(std::string_view body);
Result<RenderRequest, Response> read_render_request(std::string_view body);

}  // namespace kelp::http
