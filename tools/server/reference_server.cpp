#include "tools/server/reference_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// After the standard headers: Asio's awaitable.hpp in this Boost uses
// std::exchange without including <utility>.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tools/server/service_answer.h"

namespace pcs::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Milliseconds = std::chrono::milliseconds;

constexpr uint32_t kHeadLimit = 8192;
// The parser's own limit is looser than it says, by a part of the bytes it
// has in hand; it only stops a head that is far too long early, and the
// exact limit is kept on the bytes the head took.
constexpr uint32_t kParserHeadLimit = kHeadLimit + 1024;
// Room for a whole head and the start of a body; the parser moves body bytes
// out of it as they come.
constexpr size_t kReadBufferLimit = 16384;
constexpr size_t kDrainBytes = 1024;
constexpr int kLingerMs = 1000;
// How often a thread looks for connections past their deadline, at most.
constexpr int kMostSweepMs = 250;
constexpr int kLeastSweepMs = 5;
constexpr int kAcceptRetryMs = 50;
constexpr size_t kBlockBytes = 65536;
constexpr uint32_t kMostSlowPieceBytes = kBlockBytes;
constexpr int32_t kMostThreads = 256;

// Every generated body is sent from this block: BlobByte(i) for i up to a
// block and one more cycle of the letters, so that a piece may start at any
// offset into the cycle.
const char* BlobBlock() {
  static const std::string block = [] {
    std::string bytes(kBlockBytes + 26, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BlobByte(i);
    return bytes;
  }();
  return block.data();
}

// A request body that grows only as its bytes arrive, so that a Content-Length
// costs nothing until the bytes it announces have come.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
      }
      ec = {};
      return beast::buffer_bytes(buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// What every connection of one server reads; it outlives them all.
struct Shared {
  ReferenceServerOptions options;
  std::atomic<uint32_t> open{0};
};

using Clock = std::chrono::steady_clock;

// A connection's place in the count of open ones: taken when it is accepted,
// given back once, by whichever holds it last.
class OpenPlace {
 public:
  explicit OpenPlace(std::atomic<uint32_t>& open) : open_(&open), before_(open.fetch_add(1)) {}
  OpenPlace(OpenPlace&& other) noexcept
      : open_(std::exchange(other.open_, nullptr)), before_(other.before_) {}
  ~OpenPlace() {
    if (open_ != nullptr) open_->fetch_sub(1);
  }
  OpenPlace& operator=(OpenPlace&&) = delete;

  // How many were open before this one.
  uint32_t Before() const { return before_; }

 private:
  std::atomic<uint32_t>* open_;
  uint32_t before_;
};

// Counts one armed wait of a lane (an accept, a sweep) for as long as the
// handler that ends the wait lives: a wait whose handler went uncalled, with a
// failure on its way, counts no more, and the lane arms it again.
class Armed {
 public:
  explicit Armed(int& count) : count_(&count) { ++*count_; }
  Armed(Armed&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  ~Armed() {
    if (count_ != nullptr) --*count_;
  }
  Armed& operator=(Armed&&) = delete;

 private:
  int* count_;
};

class Session;
// The connections of one thread. Their deadlines are checked by a sweep now
// and then rather than by a timer each, which would cost system calls on
// every request.
using SessionList = std::list<Session*>;

// One connection: its request, its answer, and the drain before the close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, OpenPlace&& place, Shared& shared, SessionList& list)
      : counted_(std::move(place)),
        socket_(std::move(socket)),
        buffer_(kReadBufferLimit),
        pause_(socket_.get_executor()),
        shared_(shared),
        list_(list),
        place_(list.insert(list.end(), this)) {
    parser_.header_limit(kParserHeadLimit);
    parser_.body_limit(std::uint64_t{shared_.options.maxBodyBytes});
  }
  ~Session() { list_.erase(place_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the connection when its deadline has passed; what it was waiting
  // for then ends as aborted.
  void ExpireIfDue(Clock::time_point now) {
    if (now < deadline_) return;
    deadline_ = Clock::time_point::max();
    beast::error_code ec;
    socket_.close(ec);
    pause_.cancel();
  }

  void Start() {
    // One deadline for the whole request, head and body.
    SetDeadline(shared_.options.requestTimeoutMs);
    http::async_read_header(
        socket_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t headBytes) {
          self->OnHead(ec, headBytes);
        });
  }

 private:
  void OnHead(beast::error_code ec, std::size_t headBytes) {
    if (ec) return OnReadFailed(ec);
    if (headBytes > kHeadLimit) return Send(HeadTooLong());
    const auto& request = parser_.get();
    RequestHead head;
    head.method = std::string_view(request.method_string().data(), request.method_string().size());
    head.target = std::string_view(request.target().data(), request.target().size());
    head.hasContentLength = parser_.content_length().has_value();
    head.hasTransferEncoding = request.count(http::field::transfer_encoding) > 0;
    if (std::optional<ServiceAnswer> refusal = AnswerHead(head)) return Send(std::move(*refusal));
    if (parser_.is_done()) return OnBody({});
    http::async_read(socket_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code readEc, std::size_t) {
                       self->OnBody(readEc);
                     });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadFailed(ec);
    requestRead_ = true;
    const auto& request = parser_.get();
    const auto agent = request[http::field::user_agent];
    Send(AnswerRequest(std::string_view(agent.data(), agent.size()), request.body()));
  }

  void OnReadFailed(beast::error_code ec) {
    // A time-out has closed the socket already; a client that went before
    // sending anything, or whose connection broke, can be told nothing.
    if (ec == asio::error::operation_aborted || ec == http::error::end_of_stream) return;
    if (ec == http::error::body_limit) {
      return Send(Refusal(413, "Payload Too Large",
                          "this server takes bodies of at most " +
                              std::to_string(shared_.options.maxBodyBytes) + " bytes"));
    }
    if (ec == http::error::partial_message) {
      return Send(Refusal(400, "Bad Request",
                          parser_.is_header_done() ? "the body ended before its Content-Length"
                                                   : "the request head ended early"));
    }
    if (ec == http::error::header_limit) return Send(HeadTooLong());
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return Send(Refusal(400, "Bad Request", "malformed request: " + ec.message()));
    }
  }

  static ServiceAnswer HeadTooLong() {
    return Refusal(400, "Bad Request",
                   "the request head is longer than " + std::to_string(kHeadLimit) + " bytes");
  }

  void Send(ServiceAnswer answer) {
    answer_ = std::move(answer);
    head_ = answer_.Head();
    SetDeadline(shared_.options.requestTimeoutMs);
    if (answer_.kind == ServiceAnswer::Body::kGiven) {
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_),
                                                     asio::buffer(answer_.body)};
      asio::async_write(
          socket_, pieces,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnSent(ec); });
      return;
    }
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnPieceSent(ec, 0);
                      });
  }

  void OnPieceSent(beast::error_code ec, std::size_t count) {
    if (ec) return;
    sent_ += count;
    if (sent_ == answer_.generatedLength) return OnSent({});
    if (answer_.kind == ServiceAnswer::Body::kGenerated || sent_ == 0) return SendPiece();
    deadline_ = Clock::time_point::max();  // the client owes nothing while Slow waits
    pause_.expires_after(Milliseconds(shared_.options.slowPauseMs));
    pause_.async_wait([self = shared_from_this()](beast::error_code waitEc) {
      if (!waitEc) self->SendPiece();
    });
  }

  void SendPiece() {
    const uint64_t left = answer_.generatedLength - sent_;
    const uint64_t most = answer_.kind == ServiceAnswer::Body::kTrickled
                              ? shared_.options.slowPieceBytes
                              : kBlockBytes;
    const auto count = static_cast<std::size_t>(std::min(left, most));
    SetDeadline(shared_.options.requestTimeoutMs);
    asio::async_write(socket_, asio::buffer(BlobBlock() + sent_ % 26, count),
                      [self = shared_from_this()](beast::error_code ec, std::size_t written) {
                        self->OnPieceSent(ec, written);
                      });
  }

  // The answer is out. When the request was read whole the connection closes
  // at once. When it was refused before that, what the client still sends is
  // read and dropped until it closes or the moment is over, so that a close
  // with unread bytes does not reset the answer away before it is read.
  void OnSent(beast::error_code ec) {
    if (ec || (requestRead_ && buffer_.size() == 0)) return;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    SetDeadline(kLingerMs);
    Drain();
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kDrainBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->Drain();
                            });
  }

  void SetDeadline(int32_t ms) { deadline_ = Clock::now() + Milliseconds(ms); }

  OpenPlace counted_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request_parser<ArrivingBody> parser_;
  asio::steady_timer pause_;
  Shared& shared_;
  SessionList& list_;
  SessionList::iterator place_;
  Clock::time_point deadline_ = Clock::time_point::max();
  ServiceAnswer answer_;
  std::string head_;
  uint64_t sent_ = 0;
  bool requestRead_ = false;
};

std::string RangeError(const ReferenceServerOptions& options) {
  if (options.threads < 1 || options.threads > kMostThreads) {
    return "threads must be 1 to " + std::to_string(kMostThreads);
  }
  if (options.maxConnections < 1) return "the connection limit must be at least 1";
  if (options.requestTimeoutMs < 1) return "the request time-out must be at least 1 ms";
  if (options.slowPieceBytes < 1 || options.slowPieceBytes > kMostSlowPieceBytes) {
    return "Slow's piece size must be 1 to " + std::to_string(kMostSlowPieceBytes) + " bytes";
  }
  if (options.slowPauseMs < 0) return "Slow's pause must not be negative";
  return {};
}

// One thread's share of the server: its own context, and its own listener on
// the common port, so that the system spreads the connections over the
// threads and a connection lives on the thread that took it. Where the system
// cannot spread one port over several listeners (Windows has no SO_REUSEPORT),
// the first lane alone listens and hands the connections to the lanes in turn.
struct Lane {
  explicit Lane(Shared& serverShared)
      : context(1),
        acceptor(context),
        acceptRetry(context),
        sweep(context),
        work(context.get_executor()),
        shared(serverShared) {}

  // Every so often, the connections past their deadline are closed. A short
  // time-out is swept often enough to keep to it roughly.
  void Sweep() {
    const int32_t period = std::clamp(shared.options.requestTimeoutMs / 4, int32_t{kLeastSweepMs},
                                      int32_t{kMostSweepMs});
    sweep.expires_after(Milliseconds(period));
    sweep.async_wait([this, armed = Armed(sweepsArmed)](beast::error_code ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      for (Session* session : sessions) session->ExpireIfDue(now);
      Sweep();
    });
  }

  // Takes the next connection for the next lane in turn (this one, unless it
  // listens for them all); the connection is served on that lane's thread.
  void Accept() {
    Lane* owner = handOff.empty() ? this : handOff[nextOwner++ % handOff.size()];
    acceptor.async_accept(owner->context, [this, owner, armed = Armed(acceptsArmed)](
                                              beast::error_code ec, tcp::socket socket) mutable {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, most likely: the listener stays readable, so
        // trying again at once would only spin.
        acceptRetry.expires_after(Milliseconds(kAcceptRetryMs));
        acceptRetry.async_wait([this, waiting = std::move(armed)](beast::error_code waitEc) {
          if (!waitEc) Accept();
        });
        return;
      }
      // Armed again before the connection is handed on, which may fail.
      Accept();
      if (owner == this) {
        Serve(std::move(socket));
      } else {
        asio::post(owner->context, [owner, taken = std::move(socket)]() mutable {
          owner->Serve(std::move(taken));
        });
      }
    });
  }

  void Serve(tcp::socket socket) {
    OpenPlace place(shared.open);
    if (place.Before() >= shared.options.maxConnections) return;  // the socket closes as it goes
    try {
      std::make_shared<Session>(std::move(socket), std::move(place), shared, sessions)->Start();
    } catch (const std::exception&) {
      // Memory ran out for this connection: it closes, the server goes on.
    }
  }

  void Run() {
    bool rearming = false;
    for (;;) {
      try {
        // A handler that ran out of memory took its connection with it, and
        // may have taken the lane's accept or sweep before it was armed again.
        rearming = true;
        if (acceptor.is_open() && acceptsArmed == 0) Accept();
        if (sweepsArmed == 0) Sweep();
        rearming = false;
        context.run();
        return;
      } catch (const std::exception&) {
        // Memory is short even for arming a wait: let it come back first.
        if (rearming) std::this_thread::sleep_for(Milliseconds(kAcceptRetryMs));
      }
    }
  }

  // Before the context, whose handlers count in them until they go.
  int acceptsArmed = 0;
  int sweepsArmed = 0;
  SessionList sessions;  // before the context: its connections go with it
  asio::io_context context;
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  asio::steady_timer sweep;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  Shared& shared;
  // The lanes this one listens for, when it listens for all; empty otherwise.
  std::vector<Lane*> handOff;
  size_t nextOwner = 0;
};

std::string ShownAddress(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

struct ReferenceServer::Impl {
  Shared shared;
  bool started = false;
  std::string error;
  uint16_t port = 0;
  std::string endpoint;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::thread> threads;

  // Opens the listener of every lane on the same port (or of the first lane
  // alone, see Lane): the first picks it when the port is 0. Empty, or what
  // went wrong.
  std::string Listen(const tcp::endpoint& wanted) {
    tcp::endpoint local = wanted;
    const auto failure = [&](const beast::error_code& ec) {
      return "cannot listen on " + ShownAddress(local.address()) + ":" +
             std::to_string(local.port()) + ": " + ec.message();
    };
#if defined(SO_REUSEPORT)
    if (local.port() != 0) {
      // Listeners that share a port could join another server's on it; one
      // that does not share tells whether someone listens there already.
      tcp::acceptor probe(lanes.front()->context);
      beast::error_code ec;
      probe.open(local.protocol(), ec);
      if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) probe.bind(local, ec);
      if (ec) return failure(ec);
    }
    for (auto& lane : lanes) {
      beast::error_code ec;
      lane->acceptor.open(local.protocol(), ec);
      if (!ec) lane->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) {
        lane->acceptor.set_option(
            asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
      }
      if (!ec) lane->acceptor.bind(local, ec);
      if (!ec) lane->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return failure(ec);
      local.port(lane->acceptor.local_endpoint().port());
    }
#else
    // One listener for all. Windows lets it take a port whose old connections
    // still wait out their time without reuse_address, which there would let
    // it take the port of a live listener as well.
    Lane& listener = *lanes.front();
    beast::error_code ec;
    listener.acceptor.open(local.protocol(), ec);
    if (!ec) listener.acceptor.bind(local, ec);
    if (!ec) listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure(ec);
    local.port(listener.acceptor.local_endpoint().port());
    for (auto& lane : lanes) listener.handOff.push_back(lane.get());
#endif
    port = local.port();
    endpoint = ShownAddress(local.address()) + ":" + std::to_string(port);
    return {};
  }
};

ReferenceServer::ReferenceServer() : impl_(std::make_unique<Impl>()) {}

ReferenceServer::~ReferenceServer() { Stop(); }

int ReferenceServer::Start(const ReferenceServerOptions& options) {
  Impl& impl = *impl_;
  if (impl.started) {
    impl.error = "the server was started before";
    return 0;
  }
  impl.started = true;
  impl.error = RangeError(options);
  if (!impl.error.empty()) return 0;
  impl.shared.options = options;

  beast::error_code ec;
  const asio::ip::address address =
      asio::ip::make_address(options.address == "localhost" ? "127.0.0.1" : options.address, ec);
  if (ec) {
    impl.error = "\"" + options.address + "\" is not a numeric IPv4 or IPv6 address";
    return 0;
  }
  try {
    BlobBlock();
    for (int32_t i = 0; i < options.threads; ++i) {
      impl.lanes.push_back(std::make_unique<Lane>(impl.shared));
    }
    impl.error = impl.Listen(tcp::endpoint(address, options.port));
    if (!impl.error.empty()) {
      Stop();
      return 0;
    }
    for (auto& lane : impl.lanes) {
      if (lane->acceptor.is_open()) lane->Accept();
      lane->Sweep();
      impl.threads.emplace_back(&Lane::Run, lane.get());
    }
  } catch (const std::exception& failure) {
    impl.error = std::string("cannot start the server: ") + failure.what();
    Stop();
    return 0;
  }
  return 1;
}

void ReferenceServer::Stop() {
  Impl& impl = *impl_;
  for (auto& lane : impl.lanes) {
    lane->work.reset();
    lane->context.stop();
  }
  for (std::thread& thread : impl.threads) thread.join();
  impl.threads.clear();
  // Destroying a lane closes its listener, then destroys every handler still
  // pending in its context, and with them its connections.
  impl.lanes.clear();
  impl.port = 0;
  impl.endpoint.clear();
}

uint16_t ReferenceServer::Port() const { return impl_->port; }

std::string ReferenceServer::Endpoint() const { return impl_->endpoint; }

const std::string& ReferenceServer::Error() const { return impl_->error; }

uint32_t ReferenceServer::OpenConnections() const { return impl_->shared.open.load(); }

}  // namespace pcs::tools
