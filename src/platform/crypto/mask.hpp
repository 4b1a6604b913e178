// Display forms of secrets: masks for pages and the scrubbing of texts that
// administrators see (upstream error bodies, logs shown in the console).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/keyring.hpp"

namespace qv::crypto {

// Bullets (U+2022) in place of all but the last `keep` bytes (4 when keep is
// 0 or less). At least four bullets hide the length of a long secret; a
// secret no longer than `keep` is shown as one bullet per byte and nothing
// else. The empty secret gives four bullets.
std::string MaskSecret(std::string_view secret, int keep);

// The masked plaintext of a stored keyring text: "—" when the text is blank,
// "unreadable:<fingerprint>" when it cannot be opened.
std::string MaskCiphertext(const Keyring& keyring, std::string_view stored);

// Replaces every occurrence of each known secret, then every key-shaped token
// (sk-, pk-, key, AIza, ghp, xoxb/xoxa/xoxp/xoxr/xoxs followed by at least 8
// more of [A-Za-z0-9_-], on word boundaries, any letter case) by "[redacted]".
std::string RedactSecrets(std::string_view text, std::span<const std::string> known);

}  // namespace qv::crypto
