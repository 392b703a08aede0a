#include "HttpViewer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Halvex {
namespace Server {

namespace {

// A parser that has read `request`'s line and nothing else: all that the
// refusal of a viewer still being decided reads of its request (method and
// target for the log, no body left). Beast's parser cannot be moved; the
// line was parsed once already, so it parses again.
void ReadAgain(const RequestParser& request, std::optional<RequestParser>& to) {
  const auto& message = request.get();
  const std::string line = std::string(message.method_string()) + " " +
                           std::string(message.target()) + " HTTP/" +
                           std::to_string(message.version() / 10) + "." +
                           std::to_string(message.version() % 10) + "\r\n\r\n";
  to.emplace();
  error_code ec;
  to->put(asio::buffer(line), ec);
  if (ec) to.reset();
}

// The connection again, its socket on `strand`. A socket that cannot be
// moved (already failed) stays where it was, closed: the viewer ends at
// once rather than run on two strands.
std::unique_ptr<HttpConnection> OnStrand(
    HttpContext& context, ViewerShards::Executor strand,
    std::unique_ptr<HttpConnection> connection) {
  tcp::socket& socket = connection->stream.socket();
  // A TLS front's plain end is a local socket pair with no TCP address, so
  // the family comes from the descriptor, not from local_endpoint.
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  const bool v6 =
      ::getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&local),
                    &size) == 0 &&
      local.ss_family == AF_INET6;
  error_code ec;
  const int fd = socket.release(ec);
  if (ec || fd < 0) {
    connection->Close();
    return connection;
  }
  tcp::socket moved(strand);
  moved.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    connection->Close();
    return connection;
  }
  auto next = std::make_unique<HttpConnection>(
      context.server.counters, std::move(moved), connection->peer);
  next->version = connection->version;
  next->keepAlive = connection->keepAlive;
  next->head = connection->head;
  next->peerSlot = std::move(connection->peerSlot);
  if (connection->parser) ReadAgain(*connection->parser, next->parser);
  return next;
}

}  // namespace

HttpViewer::HttpViewer(HttpContext& context,
                       std::unique_ptr<HttpConnection> connection,
                       std::unique_ptr<LiveViewer> place)
    : HttpViewer(context, context.shards.Pick(), std::move(connection),
                 std::move(place)) {}

HttpViewer::HttpViewer(HttpContext& context, size_t shard,
                       std::unique_ptr<HttpConnection> connection,
                       std::unique_ptr<LiveViewer> place)
    : HttpRole(context, OnStrand(context, context.shards.StrandOf(shard),
                                 std::move(connection))),
      shard_(shard),
      place_(std::move(place)) {}

void HttpViewer::Start() {
  Register();
  auto self = Self<HttpViewer>();
  asio::dispatch(strand_, [self] { self->Begin(); });
}

void HttpViewer::Begin() {
  if (connection_->Closed()) return Close();
  ticket_ = context_.shards.Add(shard_, this);
  const size_t sendBuffer = context_.server.options.viewerSocketBufferBytes;
  if (sendBuffer > 0) {
    error_code ignored;
    connection_->stream.socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(sendBuffer)),
        ignored);
  }
  // Wait for the source to show its media (a publisher still probing, an
  // edge's pull still connecting); the answer comes on this strand.
  connection_->stream.expires_never();
  auto self = Self<HttpViewer>();
  place_->WhenDecided([self](bool live) {
    asio::post(self->strand_, [self, live] { self->OnDecided(live); });
  });
  if (!joined_) StartDecideTimer();
  WatchForClose();
}

// A source still being decided (a publisher probing, a pull connecting)
// keeps a viewer waiting --decide-timeout at most; then it is not live.
void HttpViewer::StartDecideTimer() {
  decideTimer_.emplace(connection_->stream.get_executor());
  decideTimer_->expires_after(
      Millis(context_.server.options.decideTimeoutSeconds));
  auto self = Self<HttpViewer>();
  decideTimer_->async_wait([self](error_code ec) {
    if (ec || self->connection_->Closed() || self->joined_ || !self->place_)
      return;
    // False: the decision came first and is on its way here.
    if (!self->place_->StopWaiting()) return;
    self->connection_->keepAlive = false;
    // An edge's origin that has not answered with a stream by now failed.
    const bool pulled = self->place_->Pulled();
    const std::string text =
        self->place_->Name() +
        (pulled ? ": the origin sent no stream within --decide-timeout\n"
                : " is not live: its source was not decided within "
                  "--decide-timeout\n");
    self->writer_.Refuse(
        pulled ? Refusal::BadGateway : Refusal::NotFound, self,
        [self](bool) { self->Close(); }, text.c_str());
  });
}

void HttpViewer::OnDecided(bool live) {
  if (connection_->Closed()) return;
  if (decideTimer_) decideTimer_->cancel();
  Refusal refusal = Refusal::NotFound;
  ViewerShards& shards = context_.shards;
  const ViewerShards::Ticket ticket = ticket_;
  if (!place_->Join(
          live, [&shards, ticket] { shards.Ready(ticket); }, refusal)) {
    connection_->keepAlive = false;
    auto self = Self<HttpViewer>();
    return writer_.Refuse(refusal, self, [self](bool) { self->Close(); });
  }
  joined_ = true;
  WriteHeader();
}

void HttpViewer::WriteHeader() {
  const unsigned version = connection_->version;
  chunked_ = version >= 11;
  response_.emplace(http::status::ok, version);
  SetStreamHeader(*response_);
  serializer_.emplace(*response_);
  writing_ = true;
  auto self = Self<HttpViewer>();
  http::async_write_header(
      connection_->stream, *serializer_, [self](error_code ec, size_t) {
        self->writing_ = false;
        if (ec) return self->Close();
        // The request is behind us: what remains per
        // viewer is its queue and its socket.
        self->serializer_.reset();
        self->response_.reset();
        self->connection_->parser.reset();
        self->connection_->buffer = beast::flat_buffer();
        self->fd_ = self->connection_->stream.socket().native_handle();
        self->headerSent_ = true;
        self->Pump();
      });
}

void HttpViewer::WatchForClose() {
  auto self = Self<HttpViewer>();
  connection_->stream.socket().async_read_some(asio::buffer(scratch_),
                                               [self](error_code ec, size_t) {
                                                 if (ec) return self->Close();
                                                 self->WatchForClose();
                                               });
}

void HttpViewer::Pump() {
  if (connection_->Closed() || !joined_) return;
  if (writing_ || !headerSent_) {
    // A write that a stalled viewer never completes: closing ends it.
    if (place_->CurrentState() == ViewerQueue::State::Cut) {
      place_->CutSlow();
      Close();
    }
    return;
  }
  // A batch that emptied the queue needs no second look once it is out:
  // the queue wakes this viewer with its next packet.
  bool emptied = false;
  for (;;) {
    if (outgoing_.empty()) {
      const ViewerQueue::State state =
          place_->Take(outgoing_, MaxWriteBytes, &emptied);
      if (state == ViewerQueue::State::Cut) {
        place_->CutSlow();
        return Close();
      }
      if (state == ViewerQueue::State::Ended && !drainTimer_) StartDrainTimer();
      if (outgoing_.empty()) {
        if (state == ViewerQueue::State::Ended) Finish();
        return;
      }
      Frame();
    }
    bool full = false;
    if (!Send(full)) return Close();
    if (full) return AwaitWritable();
    place_->Sent(batchPayload_);
    outgoing_.clear();
    if (emptied) return;
  }
}

void HttpViewer::Frame() {
  batchPayload_ = 0;
  for (const Chunk& chunk : outgoing_) batchPayload_ += chunk.size;
  batchSent_ = 0;
  chunkHeadSize_ = 0;
  if (chunked_) {
    // Hex digits, most significant first, then CRLF: once per write, so
    // not through printf.
    static const char digits[] = "0123456789abcdef";
    char reversed[sizeof(size_t) * 2];
    size_t count = 0;
    size_t rest = batchPayload_;
    do {
      reversed[count++] = digits[rest & 0xf];
      rest >>= 4;
    } while (rest != 0);
    while (count > 0) chunkHead_[chunkHeadSize_++] = reversed[--count];
    chunkHead_[chunkHeadSize_++] = '\r';
    chunkHead_[chunkHeadSize_++] = '\n';
  }
}

bool HttpViewer::Send(bool& full) {
  static const char chunkEnd[] = "\r\n";
  const size_t endSize = chunked_ ? 2 : 0;
  const size_t total = chunkHeadSize_ + batchPayload_ + endSize;
  const int fd = fd_;
  while (batchSent_ < total) {
    iovec pieces[MaxWritePieces];
    size_t count = 0;
    // Skip what is written already; then fill up to MaxWritePieces.
    size_t skip = batchSent_;
    auto add = [&](const void* data, size_t size) {
      if (count == MaxWritePieces || size == 0) return;
      if (skip >= size) {
        skip -= size;
        return;
      }
      pieces[count].iov_base = const_cast<unsigned char*>(
          static_cast<const unsigned char*>(data) + skip);
      pieces[count].iov_len = size - skip;
      skip = 0;
      ++count;
    };
    add(chunkHead_, chunkHeadSize_);
    for (const Chunk& chunk : outgoing_) {
      if (count == MaxWritePieces) break;
      add(chunk.data, chunk.size);
    }
    add(chunkEnd, endSize);
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t written =
        ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        full = true;
        return true;
      }
      return false;
    }
    batchSent_ += static_cast<size_t>(written);
  }
  return true;
}

void HttpViewer::AwaitWritable() {
  writing_ = true;
  auto self = Self<HttpViewer>();
  connection_->stream.socket().async_wait(tcp::socket::wait_write,
                                          [self](error_code ec) {
                                            self->writing_ = false;
                                            if (ec || !self->place_)
                                              return self->Close();
                                            self->Pump();
                                          });
}

void HttpViewer::StartDrainTimer() {
  drainTimer_.emplace(connection_->stream.get_executor());
  drainTimer_->expires_after(
      Millis(context_.server.options.viewerDrainSeconds));
  auto self = Self<HttpViewer>();
  drainTimer_->async_wait([self](error_code ec) {
    if (!ec) self->Close();
  });
}

// The stream ended and everything was sent: end the response cleanly.
void HttpViewer::Finish() {
  auto self = Self<HttpViewer>();
  auto close = [self](error_code, size_t) {
    self->writing_ = false;
    error_code ignored;
    self->connection_->stream.socket().shutdown(tcp::socket::shutdown_send,
                                                ignored);
    self->Close();
  };
  if (!chunked_) return close({}, 0);
  writing_ = true;
  asio::async_write(connection_->stream, http::make_chunk_last(),
                    std::move(close));
}

void HttpViewer::Close() {
  if (connection_->Closed()) return;
  connection_->Close();
  context_.shards.Remove(ticket_);
  ticket_ = ViewerShards::Ticket{};
  drainTimer_.reset();
  decideTimer_.reset();
  // The place goes now, not when the last handler lets go of this viewer.
  place_.reset();
  joined_ = false;
  Forget();
}

}  // namespace Server
}  // namespace Halvex
