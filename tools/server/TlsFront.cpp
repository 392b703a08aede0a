#include "TlsFront.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>

#include <boost/asio/ssl.hpp>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using boost::system::error_code;

// What the front and its relays share; a relay may outlive the front
// (its last handler runs when the io_context is destroyed).
struct TlsFront::Shared {
  Shared(TlsCredentials& tls, PeerLimits& limits, ServerCounters& counted,
         Settings given, HandOff then)
      : credentials(tls),
        peers(limits),
        counters(counted),
        settings(std::move(given)),
        handOff(std::move(then)) {}

  TlsCredentials& credentials;
  PeerLimits& peers;
  ServerCounters& counters;
  const Settings settings;
  const HandOff handOff;
  std::atomic<size_t> handshaking{0};
};

namespace {

// One read's worth: a full TLS record's payload.
constexpr size_t RelayChunkBytes = 16 * 1024;
// How long a closing connection waits for the client's close_notify.
constexpr auto ShutdownGrace = std::chrono::seconds(2);

class TlsRelay : public std::enable_shared_from_this<TlsRelay> {
 public:
  TlsRelay(std::shared_ptr<TlsFront::Shared> shared, tcp::socket socket,
           std::string peer, PeerLimits::Slot slot)
      : shared_(std::move(shared)),
        context_(shared_->credentials.Current()),
        tls_(std::move(socket), *context_),
        local_(tls_.get_executor()),
        timer_(tls_.get_executor()),
        peer_(std::move(peer)),
        slot_(std::move(slot)) {
    shared_->handshaking.fetch_add(1);
  }
  ~TlsRelay() {
    if (handshaking_) shared_->handshaking.fetch_sub(1);
  }

  void Start() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::milliseconds(
        static_cast<int64_t>(shared_->settings.handshakeSeconds * 1000)));
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->CloseAll();  // a stalled handshake
    });
    tls_.async_handshake(ssl::stream_base::server,
                         [self](error_code ec) { self->OnHandshake(ec); });
  }

 private:
  void OnHandshake(error_code ec) {
    timer_.cancel();
    handshaking_ = false;
    shared_->handshaking.fetch_sub(1);
    if (ec) {
      if (shared_->settings.verbose) {
        Log(shared_->settings.what + " " + peer_ + ": handshake: " +
            ec.message());
      }
      return CloseAll();
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      Log(shared_->settings.what + " " + peer_ + ": no socket pair");
      return CloseAll();
    }
    error_code assigned;
    local_.assign(local(), pair[0], assigned);
    if (assigned) {
      ::close(pair[0]);
      ::close(pair[1]);
      return CloseAll();
    }
    // The session takes its own place for the address.
    slot_ = PeerLimits::Slot();
    shared_->handOff(pair[1], peer_);
    ReadClient();
    ReadSession();
  }

  using Chunk = std::array<char, RelayChunkBytes>;

  // Copies from one side to the other until `from` ends (then `atEnd`) or
  // `to` fails (then everything closes). One read waits for its write, so
  // a slow reader slows the writer down through the socket's buffer.
  template <typename From, typename To>
  void Pump(From& from, To& to, Chunk& chunk, void (TlsRelay::*atEnd)()) {
    auto self = shared_from_this();
    from.async_read_some(
        asio::buffer(chunk), [self, &from, &to, &chunk, atEnd](error_code ec,
                                                                size_t n) {
          if (ec) return ((*self).*atEnd)();
          asio::async_write(to, asio::buffer(chunk, n),
                            [self, &from, &to, &chunk, atEnd](
                                error_code writeError, size_t) {
                              if (writeError) return self->CloseAll();
                              self->Pump(from, to, chunk, atEnd);
                            });
        });
  }

  void ReadClient() { Pump(tls_, local_, up_, &TlsRelay::ClientDone); }
  void ReadSession() { Pump(local_, tls_, down_, &TlsRelay::ShutDownTls); }

  // The client is done sending: the session reads the end.
  void ClientDone() {
    error_code ignored;
    local_.shutdown(local::socket::shutdown_send, ignored);
  }

  // The session closed: say so in TLS, within a bound, then close.
  void ShutDownTls() {
    auto self = shared_from_this();
    timer_.expires_after(ShutdownGrace);
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->CloseAll();
    });
    tls_.async_shutdown([self](error_code) { self->CloseAll(); });
  }

  void CloseAll() {
    error_code ignored;
    timer_.cancel();
    tls_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    tls_.lowest_layer().close(ignored);
    local_.close(ignored);
  }

  const std::shared_ptr<TlsFront::Shared> shared_;
  // Held for the connection's life: a reload does not touch it.
  const std::shared_ptr<ssl::context> context_;
  ssl::stream<tcp::socket> tls_;
  local::socket local_;
  asio::steady_timer timer_;
  const std::string peer_;
  PeerLimits::Slot slot_;  // while the handshake runs
  bool handshaking_ = true;
  Chunk up_{};    // client to session
  Chunk down_{};  // session to client
};

}  // namespace

TlsFront::TlsFront(asio::io_context& ioc, TlsCredentials& credentials,
                   PeerLimits& peers, ServerCounters& counters,
                   Settings settings, HandOff handOff)
    : ioc_(ioc),
      acceptor_(asio::make_strand(ioc)),
      backoff_(acceptor_.get_executor()),
      shared_(std::make_shared<Shared>(credentials, peers, counters,
                                       std::move(settings),
                                       std::move(handOff))) {}

TlsFront::~TlsFront() = default;

BindResult TlsFront::Listen(const std::string& host, uint16_t port,
                            std::string& error) {
  return BindAndListen(acceptor_, host, port,
                       "cannot listen for " + shared_->settings.what + " on",
                       error);
}

std::string TlsFront::Endpoint() const { return LocalEndpointText(acceptor_); }

void TlsFront::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [this](error_code ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket));
                         });
}

void TlsFront::Close() {
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  });
}

void TlsFront::OnAccept(error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: trying again at once would spin.
    backoff_.expires_after(std::chrono::milliseconds(100));
    backoff_.async_wait([this](error_code waitError) {
      if (!waitError && acceptor_.is_open()) Accept();
    });
    return;
  }
  {
    const std::string peer = PeerText(socket);
    PeerLimits::Slot slot = shared_->peers.Take(PeerLimits::Kind::Connection,
                                                AddressOf(peer));
    const size_t open = shared_->counters.connections.load() +
                        shared_->handshaking.load();
    if (slot && open < shared_->settings.maxConnections) {
      std::make_shared<TlsRelay>(shared_, std::move(socket), peer,
                                 std::move(slot))
          ->Start();
    }
    // Otherwise the socket closes here: before a handshake there is no
    // way to say why.
  }
  Accept();
}

}  // namespace Server
}  // namespace Halvex
