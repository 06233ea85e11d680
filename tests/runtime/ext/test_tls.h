// A throwaway self-signed certificate for local TLS test servers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace kelp::runtime::testing {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length while the BIO is still alive.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for 127.0.0.1, valid for an hour.
inline CertAndKey make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting a minute in the past keeps a slightly slow clock from rejecting the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients that verify an IP address look for it here, not in the common name.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes after every field and extension is set, because a later change would invalidate
  // the signature.
  X509_sign(cert, key, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  // No cipher is given, so the key is written unencrypted and loads without a password.
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  CertAndKey out{bio_text(cert_bio), bio_text(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The server side TLS context for `tls`.
inline std::unique_ptr<boost::asio::ssl::context> server_tls_context(const CertAndKey& tls) {
  namespace asio = boost::asio;
  auto ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ssl->use_certificate_chain(asio::buffer(tls.cert_pem));
  ssl->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
  return ssl;
}

}  // namespace kelp::runtime::testing
