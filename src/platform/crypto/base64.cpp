/*
 * Converts between bytes and Base64 text on top of OpenSSL's block coder, which works on padded
 * text in the standard alphabet. The other variants are rewrites around EncodeBase64 and
 * DecodeBase64: encoders strip padding and swap characters, decoders undo that and pass the text
 * down, so DecodeBase64 makes the last check.
 */
#include "platform/crypto/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace qv::crypto {
namespace {

bool IsStandardChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  // Four characters per started group of three bytes: 1 byte gives 4, 4 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string buf(out.size() + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("crypto: base64 tidak sah");
  if (text.empty()) return std::string();
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock skips surrounding whitespace and reads "=" as zero bits, so stray ones must be
  // caught here.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), IsStandardChar)) {
    return Fail("crypto: base64 tidak sah");
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail("crypto: base64 tidak sah");
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string EncodeBase64URL(std::string_view bytes) {
  std::string s = EncodeBase64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> DecodeBase64Raw(std::string_view text) {
  // A single leftover character carries 6 bits, less than one byte.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return Fail("crypto: base64 tidak sah");
  std::string padded(text);
  // The outer remainder keeps full lengths unpadded: 6 characters get 2, 8 get none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return DecodeBase64(padded);
}

std::string EncodeBase64Raw(std::string_view bytes) {
  std::string s = EncodeBase64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Checked before the mapping, which would otherwise make both alphabets acceptable.
    if (c == '+' || c == '/') return Fail("crypto: base64 tidak sah");
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return DecodeBase64Raw(s);
}

}  // namespace qv::crypto
