/*
 * Two copy loops run side by side over a TLS stream and one end of a socket pair, each with its
 * own chunk and one operation under way at a time. Relay starts both and returns the pair's other
 * end. A loop that can no longer read runs its own ending step, while a failed write goes straight
 * to CloseAll.
 */
#include "TlsRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace Halvex {
namespace Server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// How long a closing connection waits for the peer's close_notify.
constexpr auto ShutdownGrace = std::chrono::seconds(2);

}  // namespace

TlsRelay::TlsRelay(std::shared_ptr<ssl::context> context, tcp::socket socket)
    : context_(std::move(context)),
      tls_(std::move(socket), *context_),
      local_(tls_.get_executor()),
      timer_(tls_.get_executor()) {}

int TlsRelay::Relay() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    CloseAll();
    return -1;
  }
  error_code assigned;
  local_.assign(local(), pair[0], assigned);
  if (assigned) {
    ::close(pair[0]);
    ::close(pair[1]);
    CloseAll();
    return -1;
  }
  Pump(tls_, local_, up_, &TlsRelay::PeerDone);
  Pump(local_, tls_, down_, &TlsRelay::ShutDownTls);
  return pair[1];
}

template <typename From, typename To>
void TlsRelay::Pump(From& from, To& to, Chunk& chunk,
                    void (TlsRelay::*atEnd)()) {
  // Handlers keep references to members, so each one holds self to keep them valid.
  auto self = shared_from_this();
  from.async_read_some(asio::buffer(chunk), [self, &from, &to, &chunk, atEnd](
                                                error_code ec, size_t n) {
    // A read error counts as the end just as a plain end of stream does.
    if (ec) return ((*self).*atEnd)();
    asio::async_write(
        to, asio::buffer(chunk, n),
        [self, &from, &to, &chunk, atEnd](error_code writeError, size_t) {
          if (writeError) return self->CloseAll();
          self->Pump(from, to, chunk, atEnd);
        });
  });
}

// The peer is done sending: the plain end reads the end.
void TlsRelay::PeerDone() {
  // Only this direction ends; the loop towards the peer goes on.
  error_code ignored;
  local_.shutdown(local::socket::shutdown_send, ignored);
}

// The plain end closed: say so in TLS, within a bound, then close.
void TlsRelay::ShutDownTls() {
  auto self = shared_from_this();
  timer_.expires_after(ShutdownGrace);
  timer_.async_wait([self](error_code ec) {
    // A cancelled wait arrives with an error, so only a real expiry closes here.
    if (!ec) self->CloseAll();
  });
  tls_.async_shutdown([self](error_code) { self->CloseAll(); });
}

// May run more than once, hence the ignored errors; closing also fails the reads still pending,
// whose ending steps then run.
void TlsRelay::CloseAll() {
  error_code ignored;
  timer_.cancel();
  tls_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  tls_.lowest_layer().close(ignored);
  local_.close(ignored);
}

}  // namespace Server
}  // namespace Halvex
