/*
 * Decides the reply to a request in two stages. AnswerHead judges the method, target and framing,
 * and gives nothing when the body should be read; AnswerRequest then checks the User-Agent,
 * decodes the fields and picks the service. Both report failures through Refusal, and
 * ServiceAnswer::Head turns a finished answer into the bytes that precede its body.
 */
#include "tools/server/service_answer.h"

#include <cstddef>

#include "tools/server/tagged_body.h"

namespace pcs::tools {
namespace {

constexpr std::string_view kVersion = "PCS/1.00";
constexpr size_t kMostQuotedBytes = 64;

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A name from the request, fit to appear in an explanation: bytes that are not
// printable ASCII show as '?', and a long name is cut.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size() && i < kMostQuotedBytes; ++i) {
    const char c = text[i];
    // CR and LF fall outside this range, so the explanation stays on one line whatever the client
    // sent.
    quoted += c >= ' ' && c <= '~' ? c : '?';
  }
  if (text.size() > kMostQuotedBytes) quoted += "...";
  return quoted + "\"";
}

// A byte count written as 1 to 10 decimal digits, at most kMostBlobBytes.
std::optional<uint32_t> BlobCount(std::string_view data) {
  // Ten digits are the width of 2147483647 but can reach 9999999999, which is why the sum is held
  // in 64 bits and compared before it is narrowed.
  if (data.empty() || data.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char c : data) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > kMostBlobBytes) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Origin form "/" or absolute form "http://authority/" (an empty path is "/").
// Nothing when the target is in neither form; else whether its path is "/".
std::optional<bool> TargetIsRoot(std::string_view target) {
  if (!target.empty() && target.front() == '/') return target == "/";
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !SameText(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const std::string_view rest = target.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty() || authority.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  return slash == std::string_view::npos || rest.substr(slash) == "/";
}

}  // namespace

std::string ServiceAnswer::Head() const {
  std::string head = "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
  head += "Server: PCS/1.00\r\n";
  head += "Content-Type: " + contentType + "\r\n";
  head += "Content-Length: " + std::to_string(BodyLength()) + "\r\n";
  // Goes in unchanged, so a last line without CR LF would run into the empty line that ends the
  // head.
  head += extraHeaders;
  head += "\r\n";
  return head;
}

ServiceAnswer Refusal(int code, std::string reason, std::string_view explanation) {
  ServiceAnswer answer;
  answer.code = code;
  answer.reason = std::move(reason);
  answer.contentType = "text/plain";
  answer.body = std::string(explanation) + "\n";
  return answer;
}

// The first failed check decides: a GET for "/x" gets 405, not 404.
std::optional<ServiceAnswer> AnswerHead(const RequestHead& head) {
  if (head.method != "POST") {
    ServiceAnswer answer = Refusal(405, "Method Not Allowed", "PCS requests are POSTs");
    answer.extraHeaders = "Allow: POST\r\n";
    return answer;
  }
  const std::optional<bool> root = TargetIsRoot(head.target);
  if (!root)
    return Refusal(400, "Bad Request", "the request target is neither /, nor http://host/");
  if (!*root) return Refusal(404, "Not Found", "PCS requests go to the path /");
  // Refused even beside a Content-Length, since two framings could disagree on where the body
  // ends.
  if (head.hasTransferEncoding) {
    return Refusal(400, "Bad Request", "a PCS request body is framed by Content-Length alone");
  }
  if (!head.hasContentLength)
    return Refusal(400, "Bad Request", "a PCS request needs a Content-Length");
  return std::nullopt;
}

ServiceAnswer AnswerRequest(std::string_view userAgent, std::string_view body) {
  // Checked before the body is decoded, so a client of another version gets Bad_Version even when
  // its body is malformed. An empty userAgent fails here too.
  if (!SameText(userAgent, kVersion)) {
    return Refusal(500, "Bad_Version",
                   "this server speaks PCS/1.00, the client said " + Quoted(userAgent));
  }
  TaggedBody fields;
  if (!fields.Decode(body)) {
    return Refusal(400, "Bad Request", "the body is not a sequence of tagged-data fields");
  }
  const std::string_view* service = fields.Find("PCS_ServiceName");
  if (service == nullptr) return Refusal(400, "Bad Request", "the body has no PCS_ServiceName");
  const std::string_view* given = fields.Find("PCS_ServiceData");
  // Missing and empty data are the same from here on: Echo replies with an empty body, while Blob
  // and Slow refuse it.
  const std::string_view data = given != nullptr ? *given : std::string_view();

  ServiceAnswer answer;
  if (*service == "Echo") {
    answer.body = std::string(data);
    return answer;
  }
  if (*service == "Blob" || *service == "Slow") {
    const std::optional<uint32_t> count = BlobCount(data);
    if (!count) {
      return Refusal(400, "Bad Request",
                     std::string(*service) + " takes a decimal byte count up to " +
                         std::to_string(kMostBlobBytes) + ", not " + Quoted(data));
    }
    // The body string stays empty and the length alone is stored, so a reply of 2147483647 bytes
    // takes no memory for its body here.
    answer.kind =
        *service == "Blob" ? ServiceAnswer::Body::kGenerated : ServiceAnswer::Body::kTrickled;
    answer.generatedLength = *count;
    return answer;
  }
  return Refusal(500, "Bad_Plugin_Name",
                 "no service named " + Quoted(*service) + "; this server has Echo, Blob and Slow");
}

}  // namespace pcs::tools
