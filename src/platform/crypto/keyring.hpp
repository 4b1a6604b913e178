// The keyring that seals stored secrets (provider keys, payment gateway
// secrets) with AES-256-GCM under versioned keys.
//
// Stored text: "enc:<version>:<nonce>:<tag>:<ciphertext>", the last three in
// lower-case hexadecimal (12-byte nonce, 16-byte tag). Texts written under an
// older version stay readable for as long as that version stays listed.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::crypto {

class Keyring;

namespace detail {
// Encrypt under a caller-chosen nonce (exactly 12 bytes). Reusing a nonce
// under one key breaks GCM; this exists only to check the cipher against
// published vectors.
Result<std::string> EncryptWithNonce(const Keyring& k, std::string_view plaintext, std::string_view nonce);
}  // namespace detail

class Keyring {
public:
  // An empty keyring: every Encrypt fails and every Decrypt finds no key.
  Keyring() = default;

  // Seals plaintext under the active key with a fresh random nonce.
  Result<std::string> Encrypt(std::string_view plaintext) const;

  // Opens a stored text written by Encrypt under any listed version.
  Result<std::string> Decrypt(std::string_view text) const;

  // The active key as 64 lower-case hexadecimal digits; empty for an empty
  // keyring.
  std::string ActiveKeyHex() const;

  // The version new texts are sealed under; empty for an empty keyring.
  const std::string& ActiveVersion() const noexcept { return active_; }
  // Whether texts sealed under the version can be opened.
  bool Has(std::string_view version) const { return keys_.contains(version); }

private:
  using Key = std::array<unsigned char, 32>;

  friend Result<Keyring> ParseKeyring(std::string_view keys, std::string_view active);
  friend Result<std::string> detail::EncryptWithNonce(const Keyring&, std::string_view, std::string_view);

  std::map<std::string, Key, std::less<>> keys_;
  std::string active_;
};

// Builds the keyring from a key list "v1:<64 hex>,v2:<64 hex>" and the active
// version. Blanks around entries and their parts are ignored and empty
// entries are skipped; a version listed twice is refused (which of its keys
// opens the texts sealed under it cannot be guessed).
Result<Keyring> ParseKeyring(std::string_view keys, std::string_view active);

// The version a stored text was sealed under ("v2" of "enc:v2:..."); nothing
// for a text that is not in the sealed form.
std::optional<std::string_view> SealedVersion(std::string_view text);

}  // namespace qv::crypto
