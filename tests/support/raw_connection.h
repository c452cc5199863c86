// tests/support/raw_connection.h
//
// A client connection to a server on 127.0.0.1 that sends exactly the bytes a
// test gives, in as many pieces as it likes, can close its sending side alone,
// and reads the reply until the server closes. For tests that play a careless
// or hostile client against a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pcs::testing {

// What came back on a connection.
struct RawReply {
  std::string bytes;
  bool closed = false;  // the server closed its side; false when the time ran out first

  // The first line, without CR LF; empty when there is none.
  std::string StatusLine() const;
  // The value of the first header of that name (without regard to case), or
  // "<none>" when there is no such header.
  std::string Header(const std::string& name) const;
  // The bytes after the empty line; empty when there is no empty line.
  std::string Body() const;
};

class RawConnection {
 public:
  // Connects at once; Connected() says whether that worked.
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends all the bytes; false when the connection would not take them.
  bool Send(const std::string& bytes);
  // Closes the sending side: the server reads the end of the request.
  void CloseSending();
  // Reads until the server closes or limitMs has passed.
  RawReply ReadReply(int limitMs = 5000);

 private:
  int fd_ = -1;
};

// Connects, sends the pieces with a pause of pauseMs between them, closes the
// sending side when asked, and reads the reply.
RawReply RawExchange(uint16_t port, const std::vector<std::string>& pieces, int pauseMs = 0,
                     bool closeSending = false, int limitMs = 5000);

// Proxy credentials for a request that goes through a proxy.
struct ThroughProxy {
  std::string user;
  std::string password;
};

// The bytes of a PCS request as the library composes them: the request line
// in absolute form for 127.0.0.1:port, User-Agent, Content-Type,
// Content-Length, Proxy-Authorization when credentials are given through a
// proxy, the empty line, and the three tagged-data fields with the service
// name and data.
std::string PcsRequestBytes(uint16_t port, const std::string& service, const std::string& data,
                            const std::optional<ThroughProxy>& proxy = std::nullopt);

// The tagged-data body alone, with the fields given in order.
std::string TaggedBodyBytes(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace pcs::testing
