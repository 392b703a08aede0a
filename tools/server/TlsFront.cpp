/*
 * Accepts TLS connections, makes the handshake and passes the plain end of a relay to the
 * hand-off. Accept and OnAccept form a loop with one accept pending at a time, until Close ends
 * it. Each admitted socket gets a Handshake object that lives through its own handlers and holds a
 * place for its address meanwhile. The state that handshakes need sits in Shared, so they do not
 * depend on the front itself.
 */
#include "TlsFront.h"

#include <utility>

#include <boost/asio/ssl.hpp>

#include "ServerLog.h"
#include "TlsRelay.h"

namespace Halvex {
namespace Server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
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

  // The credentials, limits and counters are only referred to, so they must outlive every
  // handshake as well as the front.
  TlsCredentials& credentials;
  PeerLimits& peers;
  ServerCounters& counters;
  const Settings settings;
  const HandOff handOff;
  // Handshake objects now alive, which OnAccept adds to the open connections.
  std::atomic<size_t> handshaking{0};
};

namespace {

// The handshake of one accepted connection, within its bound; then the
// relay, and the plain end to the hand-off.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(std::shared_ptr<TlsFront::Shared> shared, tcp::socket socket,
            std::string peer, PeerLimits::Slot slot)
      : shared_(std::move(shared)),
        relay_(std::make_shared<TlsRelay>(shared_->credentials.Current(),
                                          std::move(socket))),
        peer_(std::move(peer)),
        slot_(std::move(slot)) {
    shared_->handshaking.fetch_add(1);
  }
  // The count follows the object's life, so every way a handshake can end lowers it, including
  // handlers destroyed without being run.
  ~Handshake() { shared_->handshaking.fetch_sub(1); }

  void Start() {
    auto self = shared_from_this();
    // The cast comes after the multiplication, so a fractional setting keeps its milliseconds: 2.5
    // becomes 2500.
    relay_->Timer().expires_after(std::chrono::milliseconds(
        static_cast<int64_t>(shared_->settings.handshakeSeconds * 1000)));
    // The timer holds the relay and not this object, so a waiting timer does not prolong the count
    // or the address's place.
    relay_->Timer().async_wait([relay = relay_](error_code ec) {
      if (!ec) relay->CloseAll();  // a stalled handshake
    });
    relay_->Tls().async_handshake(
        ssl::stream_base::server,
        [self](error_code ec) { self->OnHandshake(ec); });
  }

 private:
  void OnHandshake(error_code ec) {
    // Stopped first, or the timer would later close a relay that is carrying a session.
    relay_->Timer().cancel();
    if (ec) {
      if (shared_->settings.verbose) {
        Log(shared_->settings.what + " " + peer_ +
            ": handshake: " + ec.message());
      }
      return relay_->CloseAll();
    }
    const int plain = relay_->Relay();
    if (plain < 0) {
      Log(shared_->settings.what + " " + peer_ + ": no socket pair");
      return;
    }
    // The session takes its own place for the address.
    slot_ = PeerLimits::Slot();
    shared_->handOff(plain, peer_);
  }

  // Declared before relay_, whose construction reads the credentials through it.
  const std::shared_ptr<TlsFront::Shared> shared_;
  const std::shared_ptr<TlsRelay> relay_;
  const std::string peer_;
  PeerLimits::Slot slot_;  // while the handshake runs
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

// Each accepted socket gets a strand of its own, so handshakes run side by side while the
// acceptor's handlers run one at a time. The handler holds a bare pointer to the front, which must
// stay until it has run.
void TlsFront::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [this](error_code ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket));
                         });
}

// Posted to the acceptor's strand, so closing never overlaps OnAccept; the acceptor may still be
// open when Close returns.
void TlsFront::Close() {
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  });
}

void TlsFront::OnAccept(error_code ec, tcp::socket socket) {
  // The second test catches a connection accepted just before the close: its socket is dropped and
  // the loop ends.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: trying again at once would spin.
    backoff_.expires_after(std::chrono::milliseconds(100));
    backoff_.async_wait([this](error_code waitError) {
      // The acceptor is tested again because a wait that expired just before Close cancelled it
      // arrives without an error.
      if (!waitError && acceptor_.is_open()) Accept();
    });
    return;
  }
  {
    const std::string peer = PeerText(socket);
    PeerLimits::Slot slot =
        shared_->peers.Take(PeerLimits::Kind::Connection, AddressOf(peer));
    // Handshakes count too, or stalled ones could exceed the limit. The new connection is not in
    // the sum yet: with a limit of 100, 90 connections and 9 handshakes admit one more, and 90 and
    // 10 do not.
    const size_t open =
        shared_->counters.connections.load() + shared_->handshaking.load();
    if (slot && open < shared_->settings.maxConnections) {
      std::make_shared<Handshake>(shared_, std::move(socket), peer,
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
