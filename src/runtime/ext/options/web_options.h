// The options every web-facing extension is built from, and what each of
// them keeps of its part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/core/extension.h"
#include "runtime/ext/options/web_permissions.h"

namespace kelp::runtime::ext {

// Supplies root certificates (PEM texts) for TLS; shared between threads.
class RootCertProvider {
 public:
  virtual ~RootCertProvider() = default;
  virtual std::vector<std::string> root_certificates_pem() const = 0;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct ProxySetting {
  std::string url;
  std::optional<BasicAuth> basic_auth;
};

// The head of an outgoing fetch request, as a request hook sees it.
struct RequestHead {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Settings of an HTTP client as the client hook sees them.
struct HttpClientSettings {
  std::string user_agent;
  std::optional<ProxySetting> proxy;
  std::vector<std::string> ignore_cert_errors_for;
};

using RequestHook = void (*)(RequestHead&);
using ClientHook = void (*)(HttpClientSettings&);

struct FixedClientCert {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

class ClientCertResolver {
 public:
  virtual ~ClientCertResolver() = default;
  virtual std::optional<FixedClientCert> resolve(std::string_view host) const = 0;
};

using ClientCert = std::variant<std::monostate, FixedClientCert, std::shared_ptr<ClientCertResolver>>;

// Answers fetch() of file: URLs; shared within one thread.
class FileFetchHandler {
 public:
  virtual ~FileFetchHandler() = default;
  // Whether file: URLs may be fetched at all.
  virtual bool allows_file_urls() const = 0;
};

class DefaultFileFetchHandler final : public FileFetchHandler {
 public:
  bool allows_file_urls() const override { return true; }
};

// Blob contents registered under object URLs; thread-safe.
class BlobStore {
 public:
  void put(const std::string& url, std::vector<std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> get(const std::string& url) const;
  void remove(const std::string& url);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> blobs_;
};

struct SystemResolver {};
struct ConfiguredResolver {
  std::vector<std::string> name_servers;
  std::vector<std::string> search_domains;
  std::map<std::string, std::string> options;
};
class CustomResolver {
 public:
  virtual ~CustomResolver() = default;
  virtual std::vector<std::string> resolve(std::string_view host) = 0;
};
using DnsResolver = std::variant<SystemResolver, ConfiguredResolver, std::shared_ptr<CustomResolver>>;

struct WebOptions {
  std::optional<std::string> base_url;
  std::string user_agent;
  std::shared_ptr<RootCertProvider> root_cert_provider;
  std::optional<ProxySetting> proxy;
  std::optional<RequestHook> request_hook;
  std::optional<std::vector<std::string>> ignore_cert_errors_for;
  ClientCert client_cert;
  std::shared_ptr<FileFetchHandler> file_fetch_handler;
  std::shared_ptr<WebPermissions> permissions;
  std::shared_ptr<BlobStore> blob_store;
  std::optional<ClientHook> client_hook;
  DnsResolver dns_resolver;
};

WebOptions default_web_options();
// Texts and lists copied; shared objects gain one more holder.
WebOptions clone_web_options(const WebOptions& options);

// What each web-facing extension keeps of the options; put into its op state.
struct WebExtensionState {
  std::shared_ptr<BlobStore> blob_store;
  std::optional<std::string> location;
};
struct NetExtensionState {
  std::shared_ptr<RootCertProvider> root_cert_provider;
  std::optional<std::vector<std::string>> ignore_cert_errors_for;
};
struct FetchExtensionState {
  std::string user_agent;
  std::shared_ptr<RootCertProvider> root_cert_provider;
  std::optional<ProxySetting> proxy;
  std::optional<RequestHook> request_hook;
  std::optional<std::vector<std::string>> ignore_cert_errors_for;
  ClientCert client_cert;
  std::shared_ptr<FileFetchHandler> file_fetch_handler;
  std::optional<ClientHook> client_hook;
  DnsResolver dns_resolver;
};
struct WebSocketExtensionState {
  std::string user_agent;
  std::shared_ptr<RootCertProvider> root_cert_provider;
  std::optional<std::vector<std::string>> ignore_cert_errors_for;
};

// Puts a PermissionsContainer holding `permissions` into the op state,
// replacing one already there.
class PermissionsContainer;
void init_web_op_state(OpState& state, std::shared_ptr<WebPermissions> permissions);

}  // namespace kelp::runtime::ext
