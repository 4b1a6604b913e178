#include "platform/crypto/mask.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "platform/crypto/hash.hpp"

namespace qv::crypto {
namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";
constexpr std::string_view kRedacted = "[redacted]";

std::string Bullets(std::size_t n) {
  std::string out;
  out.reserve(n * kBullet.size());
  for (std::size_t i = 0; i < n; ++i) out.append(kBullet);
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Characters a token body may hold: the word characters and the hyphen.
bool IsTokenChar(char c) { return IsWord(c) || c == '-'; }

// ASCII word boundary between s[i-1] and s[i] (outside the text counts as a
// non-word character).
bool Boundary(std::string_view s, std::size_t i) {
  const bool before = i > 0 && IsWord(s[i - 1]);
  const bool after = i < s.size() && IsWord(s[i]);
  return before != after;
}

// Length of the token prefix starting at s[i], or 0.
std::size_t PrefixAt(std::string_view s, std::size_t i) {
  static constexpr std::array<std::string_view, 5> kFixed = {"sk", "pk", "key", "aiza", "ghp"};
  auto starts = [&](std::string_view p) {
    if (s.size() - i < p.size()) return false;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (Lower(s[i + k]) != p[k]) return false;
    }
    return true;
  };
  for (auto p : kFixed) {
    if (starts(p)) return p.size();
  }
  if (starts("xox") && s.size() - i > 3) {
    switch (Lower(s[i + 3])) {
      case 'b': case 'a': case 'p': case 'r': case 's':
        return 4;
      default:
        break;
    }
  }
  return 0;
}

// End of the key-shaped token starting at s[i], or 0 when none starts there.
// Mirrors a backtracking match of
//   \b(sk|pk|key|aiza|ghp|xox[baprs])-?[a-z0-9_\-]{8,}\b   (case-insensitive):
// the optional hyphen is itself a body character, so the body is the whole
// run of token characters after the prefix, and the match ends at the
// farthest word boundary at least 8 characters into that run.
std::size_t TokenEnd(std::string_view s, std::size_t i) {
  if (!Boundary(s, i)) return 0;
  const std::size_t body = i + PrefixAt(s, i);
  if (body == i) return 0;
  std::size_t run = body;
  while (run < s.size() && IsTokenChar(s[run])) ++run;
  for (std::size_t end = run; end >= body + 8; --end) {
    if (Boundary(s, end)) return end;
  }
  return 0;
}

std::string ReplaceAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto at = text.find(what);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(kRedacted);
    text.remove_prefix(at + what.size());
  }
  out.append(text);
  return out;
}

}  // namespace

std::string MaskSecret(std::string_view secret, int keep) {
  if (secret.empty()) return Bullets(4);
  const std::size_t k = keep <= 0 ? 4 : static_cast<std::size_t>(keep);
  if (k >= secret.size()) return Bullets(secret.size());
  return Bullets(std::max<std::size_t>(secret.size() - k, 4)).append(secret.substr(secret.size() - k));
}

std::string MaskCiphertext(const Keyring& keyring, std::string_view stored) {
  if (TrimSpace(stored).empty()) return "\xE2\x80\x94";
  auto plain = keyring.Decrypt(stored);
  if (!plain) return "unreadable:" + CredentialFingerprint(stored, 8);
  return MaskSecret(*plain, 4);
}

std::string RedactSecrets(std::string_view text, std::span<const std::string> known) {
  std::string s(text);
  for (const auto& secret : known) {
    if (!secret.empty()) s = ReplaceAll(s, secret);
  }
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t end = TokenEnd(s, i);
    if (end == 0) {
      ++i;
      continue;
    }
    out.append(s, copied, i - copied).append(kRedacted);
    copied = i = end;
  }
  out.append(s, copied);
  return out;
}

}  // namespace qv::crypto
