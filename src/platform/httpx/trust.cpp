/*
 * Builds the OpenSSL certificate stores for TLS connections, from a bundle file or from PEM text,
 * and attaches one to an SSL context.
 */
#include "platform/httpx/trust.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace qv::httpx::detail {
namespace {

std::shared_ptr<X509_STORE> Own(X509_STORE* s) { return std::shared_ptr<X509_STORE>(s, X509_STORE_free); }

}  // namespace

std::shared_ptr<X509_STORE> SystemTrust() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<X509_STORE>> loaded;
  std::lock_guard lock(mu);
  // The lock is held through the load, so simultaneous first callers wait for one store. A failed
  // load leaves its empty store in the map, and later calls get that one.
  auto& store = loaded[file];
  if (!store) {
    store = Own(X509_STORE_new());
    X509_STORE_load_file(store.get(), file.c_str());
  }
  return store;
}

std::shared_ptr<X509_STORE> TrustFromPEM(std::string_view pem) {
  auto store = Own(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return store;
  // Stops at the first block that cannot be read, the end of the input included; certificates
  // added before it stay.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), cert);
    // The store holds its own reference.
    X509_free(cert);
  }
  BIO_free(bio);
  return store;
}

int UseTrust(void*, void* ssl_ctx, void* data) {
  // set1 takes a reference for the context, so the caller's own stays valid.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(data));
  return CURLE_OK;
}

}  // namespace qv::httpx::detail
