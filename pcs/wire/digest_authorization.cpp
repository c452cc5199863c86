#include "pcs/wire/digest_authorization.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <random>
#include <string>

#include "pcs/platform/hash.h"

namespace pcs {
namespace {

std::string Text(const ByteString& text) {
  return text.Text() != nullptr ? std::string(text.Text(), text.Length()) : std::string();
}

void AppendHex(std::string* out, const uint8_t* bytes, uint32_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < count; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 0x0F]);
  }
}

// The lower-case hex digest of the text; empty when the hash failed.
std::string HexHash(platform::HashAlgorithm algorithm, const std::string& text) {
  uint8_t digest[platform::kHashMaxLength];
  if (text.size() > UINT32_MAX) return {};
  const uint32_t length =
      platform::HashBytes(algorithm, text.data(), static_cast<uint32_t>(text.size()), digest);
  std::string hex;
  AppendHex(&hex, digest, length);
  return hex;
}

// A quoted-string: quotes and backslashes inside are escaped.
void AppendQuoted(std::string* out, const std::string& text) {
  out->push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

const char* AlgorithmName(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return "MD5";
    case DigestAlgorithm::kMd5Sess:
      return "MD5-sess";
    case DigestAlgorithm::kSha256:
      return "SHA-256";
    case DigestAlgorithm::kSha256Sess:
      return "SHA-256-sess";
  }
  return "MD5";
}

std::string Compose(const DigestChallenge& challenge, const ByteString& user,
                    const ByteString& password, const char* method, const ByteString& uri,
                    const ByteString& clientNonce, uint32_t nonceCount) {
  const bool md5 = challenge.algorithm == DigestAlgorithm::kMd5 ||
                   challenge.algorithm == DigestAlgorithm::kMd5Sess;
  const bool session = challenge.algorithm == DigestAlgorithm::kMd5Sess ||
                       challenge.algorithm == DigestAlgorithm::kSha256Sess;
  const auto hash = md5 ? platform::HashAlgorithm::kMd5 : platform::HashAlgorithm::kSha256;
  const std::string realm = Text(challenge.realm);
  const std::string nonce = Text(challenge.nonce);
  const std::string cnonce = Text(clientNonce);
  const std::string requestUri = Text(uri);
  char count[9];
  std::snprintf(count, sizeof count, "%08" PRIx32, nonceCount);

  std::string ha1 = HexHash(hash, Text(user) + ":" + realm + ":" + Text(password));
  if (session && !ha1.empty()) ha1 = HexHash(hash, ha1 + ":" + nonce + ":" + cnonce);
  const std::string ha2 = HexHash(hash, std::string(method) + ":" + requestUri);
  if (ha1.empty() || ha2.empty()) return {};
  const std::string response =
      challenge.qopAuth
          ? HexHash(hash, ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2)
          : HexHash(hash, ha1 + ":" + nonce + ":" + ha2);
  if (response.empty()) return {};

  std::string value = "Digest username=";
  AppendQuoted(&value, Text(user));
  value += ", realm=";
  AppendQuoted(&value, realm);
  value += ", nonce=";
  AppendQuoted(&value, nonce);
  value += ", uri=";
  AppendQuoted(&value, requestUri);
  value += ", algorithm=";
  value += AlgorithmName(challenge.algorithm);
  value += ", response=";
  AppendQuoted(&value, response);
  if (challenge.qopAuth) {
    value += ", qop=auth, nc=";
    value += count;
    value += ", cnonce=";
    AppendQuoted(&value, cnonce);
  }
  if (challenge.hasOpaque) {
    value += ", opaque=";
    AppendQuoted(&value, Text(challenge.opaque));
  }
  return value;
}

}  // namespace

ByteString DigestAuthorization(const DigestChallenge& challenge, const ByteString& user,
                               const ByteString& password, const char* method,
                               const ByteString& uri, const ByteString& clientNonce,
                               uint32_t nonceCount) {
  if (method == nullptr) return ByteString();
  try {
    const std::string value =
        Compose(challenge, user, password, method, uri, clientNonce, nonceCount);
    if (value.empty() || value.size() > UINT32_MAX) return ByteString();
    ByteString made(value.data(), static_cast<uint32_t>(value.size()));
    return made.Length() == value.size() ? made : ByteString();
  } catch (const std::bad_alloc&) {
    return ByteString();
  }
}

ByteString NewClientNonce() {
  uint8_t bytes[16];
  try {
    std::random_device source;
    for (uint32_t i = 0; i < sizeof bytes; i += 4) {
      const uint32_t word = source();
      for (uint32_t b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
  } catch (...) {
    return ByteString();
  }
  std::string hex;
  try {
    AppendHex(&hex, bytes, sizeof bytes);
  } catch (const std::bad_alloc&) {
    return ByteString();
  }
  return ByteString(hex.data(), static_cast<uint32_t>(hex.size()));
}

}  // namespace pcs
