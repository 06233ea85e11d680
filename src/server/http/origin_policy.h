// Which origins may read our answers and who may post code to run.
//
// Allowed origins: the configured origin, the Vite dev server's origin,
// loopback origins (http://localhost, http://127.0.0.1, http://[::1], any
// port) and the request's own origin when its Host passes the Host rule.
// "null" and everything else are foreign.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "server/config/config.h"
#include "server/http/request.h"

namespace kelp::http {

// The environment variable that lets non-loopback peers register code.
inline constexpr std::string_view kAllowRemoteRegistrationVar = "KELP_ALLOW_REMOTE_REGISTRATION";

struct OriginPolicy {
  std::optional<std::string> configured_origin;  // normalised
  std::optional<std::string> configured_origin_host;
  std::string vite_origin;
  std::string configured_host;
  bool allow_remote_registration = false;
};

OriginPolicy make_origin_policy(const Config& config, bool allow_remote_registration);

// Reads kAllowRemoteRegistrationVar: only "true" (any case) or "1" opt in.
bool remote_registration_opted_in();

bool is_loopback(const boost::asio::ip::address& address);

// The Host rule: a loopback name or the configured host (or the configured
// origin's host), any port.
bool host_allowed(const OriginPolicy& policy, std::string_view host_header);

// `host_header` is the request's Host, when it has one.
bool origin_allowed(const OriginPolicy& policy, std::string_view origin,
                    std::optional<std::string_view> host_header);

// Why a request head is malformed for every route: a second Host or Origin
// (only one would be checked), or an HTTP/1.1 request without Host.
std::optional<std::string> host_fields_problem(const Message& head);

// Why a code-running route refuses this request, or nothing when it may run.
std::optional<std::string> registration_refusal(const OriginPolicy& policy, const Request& request);

}  // namespace kelp::http
