// The identity service's webhook: deliveries signed in the Svix scheme
// (HMAC-SHA256 over "<id>.<timestamp>.<body>", "v1,<base64>" entries in the
// signature header) and the user events they carry.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv::auth {

inline const Sentinel ErrInvalidSignature{"auth: signature webhook tidak valid"};

inline constexpr std::chrono::seconds kWebhookTolerance{300};
// How long a delivery's id is remembered: a copy with the same id and
// timestamp passes the signature check until the timestamp is a tolerance
// away from now on the far side, at most twice the tolerance after it is
// first seen.
inline constexpr std::chrono::seconds kWebhookReplayWindow = 2 * kWebhookTolerance;

struct SvixHeaders {
  std::string_view id;
  std::string_view timestamp;
  std::string_view signature;
};

// Nothing when the delivery is authentic; else an error carrying
// ErrInvalidSignature, with the cause in its text.
Result<void> VerifyClerkWebhook(std::string_view secret, const SvixHeaders& h, std::string_view body,
                                std::chrono::system_clock::time_point now);

struct ClerkEmail {
  std::string id;
  std::string email_address;
  bool verified = false;  // verification.status is "verified"
};

struct clerkUserData {
  std::string ID;
  std::string FirstName;
  std::string LastName;
  std::string Username;
  std::string ImageURL;
  std::string PrimaryEmailID;
  std::vector<ClerkEmail> EmailAddresses;

  // The address the primary id names; when it names none, the first
  // verified one; else empty.
  std::string primaryEmail() const;
  std::string displayName() const;
};

struct ClerkEvent {
  std::string Type;
  std::string Data;  // the raw JSON of "data"
};

Result<ClerkEvent> ParseClerkEvent(std::string_view body);
Result<clerkUserData> ParseClerkUserData(std::string_view data);

}  // namespace qv::auth
