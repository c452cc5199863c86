#include "pcs/wire/proxy_challenge.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace pcs {
namespace {

bool IsTokenByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= ' ' || byte >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads a header value of the form: scheme [ param=value {, param=value} ]
// {, scheme ...}. Values are tokens or quoted strings; a quoted string's
// escapes are undone into the caller's buffer.
class ChallengeReader {
 public:
  ChallengeReader(const char* begin, const char* end) : at_(begin), end_(end) {}

  // The next scheme, skipping list separators; empty at the end.
  std::string_view NextScheme() {
    SkipSpaceAndCommas();
    return Token();
  }

  // The next parameter of the current challenge. True with name and value
  // (its unquoted bytes in `unquoted`); false when the challenge ends here
  // (the end of the value, or a word that starts the next challenge).
  bool NextParameter(std::string_view* name, char* unquoted, size_t room, size_t* length) {
    SkipSpaceAndCommas();
    const char* start = at_;
    *name = Token();
    SkipSpace();
    if (name->empty() || at_ == end_ || *at_ != '=') {
      at_ = start;
      return false;
    }
    ++at_;
    SkipSpace();
    *length = 0;
    if (at_ != end_ && *at_ == '"') {
      ++at_;
      while (at_ != end_ && *at_ != '"') {
        if (*at_ == '\\' && at_ + 1 != end_) ++at_;
        if (*length < room) unquoted[*length] = *at_;
        ++*length;
        ++at_;
      }
      if (at_ != end_) ++at_;
    } else {
      // A token, or the token68 form of other schemes (which may end in '=').
      while (at_ != end_ && (IsTokenByte(*at_) || *at_ == '=')) {
        if (*length < room) unquoted[*length] = *at_;
        ++*length;
        ++at_;
      }
    }
    return true;
  }

  // Skips what cannot be read as a parameter (a token68), up to the next comma.
  void SkipToComma() {
    while (at_ != end_ && *at_ != ',') ++at_;
  }

 private:
  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t')) ++at_;
  }
  void SkipSpaceAndCommas() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == ',')) ++at_;
  }
  std::string_view Token() {
    const char* start = at_;
    while (at_ != end_ && IsTokenByte(*at_)) ++at_;
    return std::string_view(start, static_cast<size_t>(at_ - start));
  }

  const char* at_;
  const char* end_;
};

bool AlgorithmByName(std::string_view name, DigestAlgorithm* algorithm) {
  static constexpr struct {
    const char* name;
    DigestAlgorithm algorithm;
  } kKnown[] = {
      {"MD5", DigestAlgorithm::kMd5},
      {"MD5-sess", DigestAlgorithm::kMd5Sess},
      {"SHA-256", DigestAlgorithm::kSha256},
      {"SHA-256-sess", DigestAlgorithm::kSha256Sess},
  };
  for (const auto& known : kKnown) {
    if (EqualNoCase(name, known.name)) {
      *algorithm = known.algorithm;
      return true;
    }
  }
  return false;
}

// True when the comma-separated qop list names "auth" (not only "auth-int").
bool OffersAuth(std::string_view list) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(at, comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualNoCase(item, "auth")) return true;
    at = comma + 1;
  }
  return false;
}

// The longest parameter value kept; a head line is shorter than this anyway.
constexpr size_t kValueRoom = 2048;

}  // namespace

int ProxyChallenge::Take(const char* value, size_t length) {
  if (value == nullptr) return 1;
  ChallengeReader reader(value, value + length);
  int kept = 1;
  for (std::string_view scheme = reader.NextScheme(); !scheme.empty();
       scheme = reader.NextScheme()) {
    const bool digest = EqualNoCase(scheme, "Digest");
    if (EqualNoCase(scheme, "Basic")) basic_ = true;
    DigestChallenge offered;
    bool answerable = digest;
    bool qopGiven = false;
    bool textsKept = true;
    std::string_view name;
    char text[kValueRoom];
    size_t textLength = 0;
    bool any = false;
    while (reader.NextParameter(&name, text, sizeof text, &textLength)) {
      any = true;
      if (!digest) continue;
      if (textLength > sizeof text) {
        // Longer than any head line: not a challenge to answer.
        answerable = false;
        continue;
      }
      const std::string_view got(text, textLength);
      const auto copy = [&](ByteString* into) {
        *into = ByteString(text, static_cast<uint32_t>(textLength));
        if (into->Length() != textLength) textsKept = false;
      };
      if (EqualNoCase(name, "realm")) {
        copy(&offered.realm);
      } else if (EqualNoCase(name, "nonce")) {
        copy(&offered.nonce);
      } else if (EqualNoCase(name, "opaque")) {
        copy(&offered.opaque);
        offered.hasOpaque = true;
      } else if (EqualNoCase(name, "algorithm")) {
        if (!AlgorithmByName(got, &offered.algorithm)) answerable = false;
      } else if (EqualNoCase(name, "qop")) {
        qopGiven = true;
        offered.qopAuth = OffersAuth(got);
      } else if (EqualNoCase(name, "stale")) {
        offered.stale = EqualNoCase(got, "true");
      }
    }
    if (!any) reader.SkipToComma();
    // A qop list without "auth" asks for what this library does not send.
    if (qopGiven && !offered.qopAuth) answerable = false;
    if (offered.nonce.Length() == 0) answerable = false;
    if (answerable && !textsKept) kept = 0;
    if (answerable && textsKept && !digest_) {
      challenge_ = static_cast<DigestChallenge&&>(offered);
      digest_ = true;
    }
  }
  return kept;
}

}  // namespace pcs
