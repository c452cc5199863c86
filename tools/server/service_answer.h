// tools/server/service_answer.h
//
// What the reference server answers to one request, decided from what it has
// read: first from the request head alone, then from the whole request. An
// answer is its status, its reason phrase and a body that is either given
// bytes or generated ones (Blob and Slow), and it knows its own head:
// "HTTP/1.0 <code> <reason>", Server: PCS/1.00, Content-Type, Content-Length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pcs::tools {

// The most bytes Blob and Slow give: a reply's length must fit a signed
// 32-bit Content-Length.
inline constexpr uint32_t kMostBlobBytes = 0x7FFFFFFFu;

// Byte `offset` of every generated body: the letters a to z over and over.
inline char BlobByte(uint64_t offset) { return static_cast<char>('a' + offset % 26); }

struct ServiceAnswer {
  enum class Body { kGiven, kGenerated, kTrickled };

  int code = 200;
  std::string reason = "OK";
  std::string contentType = "application/octet-stream";
  std::string extraHeaders;  // whole header lines, each ending in CR LF
  Body kind = Body::kGiven;
  std::string body;              // kGiven
  uint32_t generatedLength = 0;  // kGenerated, kTrickled: this many BlobByte bytes

  uint64_t BodyLength() const { return kind == Body::kGiven ? body.size() : generatedLength; }
  // The status line, the headers and the empty line.
  std::string Head() const;
};

// A plain-text answer that explains a refusal in one line.
ServiceAnswer Refusal(int code, std::string reason, std::string_view explanation);

// What the request head alone decides: an answer for a request that must be
// refused before its body is read, or nothing when the body should be read.
// `target` is the request target as sent.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  bool hasContentLength = false;
  bool hasTransferEncoding = false;
};
std::optional<ServiceAnswer> AnswerHead(const RequestHead& head);

// The answer to a request whose head passed AnswerHead and whose body came
// whole: Bad_Version for another User-Agent, 400 for a body that is not a PCS
// request, Bad_Plugin_Name for an unknown service, else the service's answer.
ServiceAnswer AnswerRequest(std::string_view userAgent, std::string_view body);

}  // namespace pcs::tools
