/*
 * Plays a raw HTTP client over a blocking IPv4 loopback socket and builds the request bytes it can
 * send. RawExchange drives the usual path: connect, send the pieces, optionally shut down the
 * sending side, then collect the reply until a close or a deadline. Everything hangs on one
 * descriptor, which stays at -1 after a failed connect and turns each later step into a harmless
 * no-op or a false result. The reply is kept as plain bytes and is taken apart only when a test
 * asks for its status line, a header or the body.
 */
#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "pcs/common/byte_string.h"
#include "pcs/wire/http_request.h"
#include "pcs/wire/tagged_data.h"

namespace pcs::testing {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string RawReply::StatusLine() const {
  const size_t end = bytes.find("\r\n");
  return end == std::string::npos ? std::string() : bytes.substr(0, end);
}

// The search runs on a lowercased copy but the value is cut from the original bytes; lowercasing
// keeps the length, so offsets found in one hold in the other.
std::string RawReply::Header(const std::string& name) const {
  const size_t headEnd = bytes.find("\r\n\r\n");
  const std::string head = Lower(bytes.substr(0, headEnd == std::string::npos ? 0 : headEnd + 2));
  // The leading CR LF ties the match to the start of a line: "Length" does not match inside
  // "Content-Length:".
  const std::string wanted = "\r\n" + Lower(name) + ":";
  const size_t at = head.find(wanted);
  if (at == std::string::npos) return "<none>";
  size_t start = at + wanted.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return bytes.substr(start, head.find("\r\n", start) - start);
}

std::string RawReply::Body() const {
  const size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

RawConnection::RawConnection(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; the default SIGPIPE would
    // end the whole test process.
    const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return fd_ >= 0;
}

void RawConnection::CloseSending() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

RawReply RawConnection::ReadReply(int limitMs) {
  RawReply reply;
  const int64_t deadline = NowMs() + limitMs;
  char buffer[65536];
  while (fd_ >= 0) {
    // Worked out afresh on each pass, so neither a server that trickles bytes nor an interrupted
    // poll can stretch the total wait beyond limitMs.
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t received = recv(fd_, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      // A reset after the answer counts as the server's close too.
      reply.closed = true;
      break;
    }
    reply.bytes.append(buffer, static_cast<size_t>(received));
  }
  return reply;
}

RawReply RawExchange(uint16_t port, const std::vector<std::string>& pieces, int pauseMs,
                     bool closeSending, int limitMs) {
  RawConnection connection(port);
  // An empty reply with closed false, which looks the same as a server that stayed silent until
  // the limit.
  if (!connection.Connected()) return {};
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    // A server that answers early may close before every piece is out; the
    // reply still tells what it did.
    if (!connection.Send(pieces[i])) break;
  }
  if (closeSending) connection.CloseSending();
  return connection.ReadReply(limitMs);
}

std::string TaggedBodyBytes(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  // Appends a 32-bit length, low byte first: 300 (0x12C) becomes 2C 01 00 00.
  const auto word = [&](size_t n) {
    for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((n >> shift) & 0xFF);
  };
  for (const auto& [name, value] : fields) {
    word(name.size());
    body += name;
    word(value.size());
    body += value;
  }
  return body;
}

std::string PcsRequestBytes(uint16_t port, const std::string& service, const std::string& data,
                            const std::optional<ThroughProxy>& proxy) {
  TaggedData body;
  if (proxy) {
    // The lengths passed here leave out the terminating null: 3 for "YES", 2 for "NO".
    body.Add("PCS_IsBehindProxy", "YES", 3);
  } else {
    body.Add("PCS_IsBehindProxy", "NO", 2);
  }
  body.Add("PCS_ServiceName", service.data(), static_cast<uint32_t>(service.size()));
  body.Add("PCS_ServiceData", data.data(), static_cast<uint32_t>(data.size()));
  const uint32_t length = body.Size();
  const ByteString headers =
      proxy ? ComposeHeaders(ByteString(proxy->user.c_str()), ByteString(proxy->password.c_str()),
                             1, static_cast<int32_t>(length))
            : ComposeHeaders(ByteString(), ByteString(), 0, static_cast<int32_t>(length));
  std::string bytes = "POST http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.0\r\n";
  bytes.append(headers.Text(), headers.Length());
  // Makes the empty line that ends the head, provided the composed headers end in a CR LF of their
  // own.
  bytes += "\r\n";
  if (length > 0) bytes.append(reinterpret_cast<const char*>(body.Bytes()), length);
  return bytes;
}

}  // namespace pcs::testing
