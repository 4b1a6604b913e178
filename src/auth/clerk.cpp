/*
 * Checks that a webhook delivery carries a valid HMAC and turns its JSON into plain structs.
 * VerifyClerkWebhook works on the body exactly as received, so it belongs before ParseClerkEvent,
 * which checks no signature itself. ParseClerkEvent hands on "data" as JSON text, the input
 * ParseClerkUserData expects. The parsers are lenient about single fields, which come out empty
 * when absent, so callers have to check the ones they depend on. Nothing is kept between calls,
 * and the current time is a parameter.
 */
#include "auth/clerk.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <charconv>

#include "auth/session.hpp"
#include "core/text.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/compare.hpp"

namespace qv::auth {
namespace {

namespace json = boost::json;

// How Svix writes its signing secrets: this marker, then standard base64.
constexpr std::string_view kSecretPrefix = "whsec_";

// Tagged with the sentinel so that callers can match the error while the text still tells which
// check refused.
Error SignatureError(std::string_view detail) {
  return Error::Tagged(ErrInvalidSignature, std::string(ErrInvalidSignature.text()) + ": " + std::string(detail),
                       Error::New(std::string(detail)));
}

// A missing key, a null and a value of another type all give "", so a caller cannot tell them
// apart.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

Result<void> VerifyClerkWebhook(std::string_view secret, const SvixHeaders& h, std::string_view body,
                                std::chrono::system_clock::time_point now) {
  if (TrimSpace(secret).empty()) return Fail(SignatureError("signing secret kosong"));
  if (h.id.empty() || h.timestamp.empty() || h.signature.empty()) {
    return Fail(SignatureError("header svix tidak lengkap"));
  }
  std::int64_t ts = 0;
  const auto [ptr, ec] = std::from_chars(h.timestamp.data(), h.timestamp.data() + h.timestamp.size(), ts);
  // The number has to fill the whole header: "1700000000x" parses up to the "x" and is refused
  // here.
  if (ec != std::errc() || ptr != h.timestamp.data() + h.timestamp.size()) {
    return Fail(SignatureError("timestamp tidak valid"));
  }
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t tol = kWebhookTolerance.count();
  // Both ends are inclusive: at 1000 with a tolerance of 300, 700 to 1300 pass. The untrusted ts
  // is only compared, never added to, so an extreme value cannot overflow.
  if (ts < now_s - tol || ts > now_s + tol) return Fail(SignatureError("timestamp di luar toleransi"));
  std::string_view key_text = secret;
  if (key_text.starts_with(kSecretPrefix)) key_text.remove_prefix(kSecretPrefix.size());
  auto key = crypto::DecodeBase64(key_text);
  if (!key) return Fail(SignatureError("signing secret tidak bisa didekode"));

  // Uses the timestamp's header text, not the parsed number, since the MAC covers the exact
  // characters sent. The 2 reserved bytes are the two dots.
  std::string signed_text;
  signed_text.reserve(h.id.size() + h.timestamp.size() + body.size() + 2);
  signed_text.append(h.id).append(".").append(h.timestamp).append(".").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  const std::string expected = crypto::EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac), len));

  // The header may hold several entries separated by spaces, and one match is enough. Entries with
  // another version marker are passed over.
  std::string_view rest = h.signature;
  for (;;) {
    const auto sp = rest.find(' ');
    const std::string_view entry = TrimSpace(rest.substr(0, sp));
    if (entry.starts_with("v1,") && crypto::ConstantTimeEqual(entry.substr(3), expected)) return Ok();
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return Fail(ErrInvalidSignature);
}

// Each pass takes the first match in list order. With no id matching and the list a (unverified),
// b (verified), the result is b, normalised the way accounts are looked up.
std::string clerkUserData::primaryEmail() const {
  if (EmailAddresses.empty()) return {};
  for (const auto& e : EmailAddresses) {
    if (e.id == PrimaryEmailID) return normalizeEmail(e.email_address);
  }
  // An address nobody proved to hold would let its claimer take over the
  // account that has it here.
  for (const auto& e : EmailAddresses) {
    if (e.verified) return normalizeEmail(e.email_address);
  }
  return {};
}

// Trimming the joined text copes with a missing half: "" and "Sari" give " Sari", then "Sari". The
// username serves only when both names are blank, and the result can still be empty.
std::string clerkUserData::displayName() const {
  std::string full = FirstName + " " + LastName;
  const std::string_view t = TrimSpace(full);
  if (!t.empty()) return std::string(t);
  return std::string(TrimSpace(Username));
}

Result<ClerkEvent> ParseClerkEvent(std::string_view body) {
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return Fail("auth: event clerk tidak valid");
  const json::object& o = v.get_object();
  const json::value* type = o.if_contains("type");
  // A missing or null type passes and leaves Type empty; a number or an object is refused.
  if (type != nullptr && !type->is_string() && !type->is_null()) return Fail("auth: event clerk tidak valid");
  ClerkEvent e;
  e.Type = Str(o, "type");
  // Without "data" the text stays empty, which ParseClerkUserData then refuses as invalid JSON.
  if (const json::value* d = o.if_contains("data")) e.Data = json::serialize(*d);
  return e;
}

Result<clerkUserData> ParseClerkUserData(std::string_view data) {
  boost::system::error_code ec;
  const json::value v = json::parse(data, ec);
  if (ec || !v.is_object()) return Fail("data bukan objek JSON");
  const json::object& o = v.get_object();
  clerkUserData d;
  d.ID = Str(o, "id");
  d.FirstName = Str(o, "first_name");
  d.LastName = Str(o, "last_name");
  d.Username = Str(o, "username");
  d.ImageURL = Str(o, "image_url");
  d.PrimaryEmailID = Str(o, "primary_email_address_id");
  if (const json::value* list = o.if_contains("email_addresses"); list != nullptr && list->is_array()) {
    for (const json::value& item : list->get_array()) {
      // One malformed entry is dropped without losing the other addresses.
      if (!item.is_object()) continue;
      const json::object& e = item.get_object();
      bool verified = false;
      if (const json::value* ver = e.if_contains("verification"); ver != nullptr && ver->is_object()) {
        verified = Str(ver->get_object(), "status") == "verified";
      }
      d.EmailAddresses.push_back({Str(e, "id"), Str(e, "email_address"), verified});
    }
  }
  return d;
}

}  // namespace qv::auth
