/*
 * Builds and reads signed session tokens with nothing but the key and the given time.
 * EncodeSession signs the encoded payload, and DecodeSessionClaims recomputes that signature, then
 * checks the fields and the expiry. The generation and session id are only carried here: comparing
 * them with the current state is up to the caller. DecodeSession returns the user id alone and so
 * drops what that comparison needs. The payload is signed, not encrypted, so whoever holds a token
 * can read it.
 */
#include "auth/session.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/json.hpp>

#include "core/text.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/compare.hpp"

namespace qv::auth {

namespace json = boost::json;

// The 32-byte MAC becomes 43 characters of unpadded base64.
std::string sign(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return crypto::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string normalizeEmail(std::string_view email) { return ToLowerASCII(TrimSpace(email)); }

Result<std::string> NewSessionID() {
  unsigned char raw[16];
  // 16 bytes encode to 22 characters. A failing random source is an error, never a predictable id.
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("auth: sumber acak gagal");
  return crypto::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

Result<std::string> EncodeSession(std::string_view key, std::string_view user_id, Clock::time_point now,
                                  std::chrono::seconds lifetime, std::int64_t generation,
                                  std::string_view session_id) {
  // Both times are cut to whole seconds: issued at 1000 with the 14-day lifetime, a token expires
  // at 1210600.
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>((now + lifetime).time_since_epoch()).count();
  json::object o;
  o["uid"] = user_id;
  o["iat"] = iat;
  o["exp"] = exp;
  // Both are left out when they say nothing, so such a token is the one
  // written before sessions had them.
  if (generation != 0) o["gen"] = generation;
  if (!session_id.empty()) {
    o["sid"] = session_id;
    o["v"] = kSessionTokenVersion;
  }
  // The signature covers the encoded text, so it can be checked without decoding. URL-safe base64
  // has no ".", which keeps the separator unambiguous.
  const std::string payload = crypto::EncodeBase64URL(json::serialize(o));
  return payload + "." + sign(key, payload);
}

Result<std::string> DecodeSession(std::string_view key, std::string_view token, Clock::time_point now) {
  auto claims = DecodeSessionClaims(key, token, now);
  if (!claims) return Fail(claims.error());
  return std::move(claims->UserID);
}

Result<SessionClaims> DecodeSessionClaims(std::string_view key, std::string_view token, Clock::time_point now) {
  const auto dot = token.rfind('.');
  // Refuses a token with no dot, an empty payload (".x") or an empty signature ("x.").
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) return Fail(ErrInvalidSession);
  const std::string_view payload = token.substr(0, dot);
  if (!crypto::ConstantTimeEqual(sign(key, payload), token.substr(dot + 1))) return Fail(ErrInvalidSession);
  auto raw = crypto::DecodeBase64URL(payload);
  if (!raw) return Fail(ErrInvalidSession);
  boost::system::error_code ec;
  const json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) return Fail(ErrInvalidSession);
  const json::object& o = v.get_object();
  const json::value* uid = o.if_contains("uid");
  const json::value* exp = o.if_contains("exp");
  if (uid == nullptr || !uid->is_string() || uid->get_string().empty()) return Fail(ErrInvalidSession);
  // A fraction, or a number too large for int64, is not is_int64() and is refused.
  if (exp == nullptr || !exp->is_int64()) return Fail(ErrInvalidSession);
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The expiry second itself is already too late: with exp 2000 a token passes at 1999 and fails
  // at 2000.
  if (now_s >= exp->get_int64()) return Fail(ErrInvalidSession);
  SessionClaims c;
  c.UserID = std::string(uid->get_string());
  c.Expires = Clock::time_point(std::chrono::seconds(exp->get_int64()));
  // An absent optional claim keeps its default, but one of the wrong type refuses the whole token
  // instead of passing as the default.
  if (const json::value* gen = o.if_contains("gen")) {
    if (!gen->is_int64()) return Fail(ErrInvalidSession);
    c.Generation = gen->get_int64();
  }
  if (const json::value* sid = o.if_contains("sid")) {
    if (!sid->is_string() || sid->get_string().empty()) return Fail(ErrInvalidSession);
    c.SessionID = std::string(sid->get_string());
  }
  if (const json::value* v = o.if_contains("v")) {
    if (!v->is_int64()) return Fail(ErrInvalidSession);
    c.Version = v->get_int64();
  }
  return c;
}

}  // namespace qv::auth
