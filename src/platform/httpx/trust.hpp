// The certificates a client's TLS connections trust, read when the client
// is made. Left to itself, curl reads its CA bundle inside the multi
// handle's socket action on the first TLS connection and again each day: a
// file read of tens to hundreds of milliseconds on a loop thread, in the
// middle of a call. Internal to the httpx package.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace qv::httpx::detail {

// The system's bundle: the file named by SSL_CERT_FILE, or OpenSSL's
// default file. Read once per file name and process, then shared (an
// X509_STORE is safe to share between threads); empty when it cannot be
// read, so that no certificate is trusted.
std::shared_ptr<X509_STORE> SystemTrust();

// The PEM certificates given; empty when none can be read.
std::shared_ptr<X509_STORE> TrustFromPEM(std::string_view pem);

// Sets the store as the SSL_CTX's, for curl's CURLOPT_SSL_CTX_FUNCTION
// (data is the X509_STORE*).
int UseTrust(void* curl, void* ssl_ctx, void* data);

}  // namespace qv::httpx::detail
