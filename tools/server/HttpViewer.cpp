#include "HttpViewer.h"

#include <utility>

namespace Halvex {
namespace Server {

HttpViewer::HttpViewer(HttpContext& context, std::unique_ptr<HttpConnection> connection,
                       std::unique_ptr<LiveViewer> place)
    : HttpRole(context, std::move(connection)), place_(std::move(place)) {}

void HttpViewer::Start() {
  Register();
  const size_t sendBuffer = context_.server.options.viewerSocketBufferBytes;
  if (sendBuffer > 0) {
    error_code ignored;
    connection_->stream.socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(sendBuffer)), ignored);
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
  decideTimer_->expires_after(Millis(context_.server.options.decideTimeoutSeconds));
  auto self = Self<HttpViewer>();
  decideTimer_->async_wait([self](error_code ec) {
    if (ec || self->connection_->Closed() || self->joined_ || !self->place_) return;
    // False: the decision came first and is on its way here.
    if (!self->place_->StopWaiting()) return;
    self->connection_->keepAlive = false;
    // An edge's origin that has not answered with a stream by now failed.
    const bool pulled = self->place_->Pulled();
    const std::string text =
        self->place_->Name() +
        (pulled ? ": the origin sent no stream within --decide-timeout\n"
                : " is not live: its source was not decided within --decide-timeout\n");
    self->writer_.Refuse(pulled ? Refusal::BadGateway : Refusal::NotFound, self,
                         [self](bool) { self->Close(); }, text.c_str());
  });
}

void HttpViewer::Wake() {
  auto self = Self<HttpViewer>();
  asio::post(strand_, [self] { self->Pump(); });
}

void HttpViewer::OnDecided(bool live) {
  if (connection_->Closed()) return;
  if (decideTimer_) decideTimer_->cancel();
  Refusal refusal = Refusal::NotFound;
  if (!place_->Join(live, std::weak_ptr<HttpViewer>(Self<HttpViewer>()), refusal)) {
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
  http::async_write_header(connection_->stream, *serializer_, [self](error_code ec, size_t) {
    self->writing_ = false;
    if (ec) return self->Close();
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
  if (writing_ || !serializer_) {
    // A write that a stalled viewer never completes: closing ends it.
    if (place_->CurrentState() == ViewerQueue::State::Cut) {
      place_->CutSlow();
      Close();
    }
    return;
  }
  outgoing_.clear();
  const ViewerQueue::State state = place_->Take(outgoing_, MaxWriteBytes);
  if (state == ViewerQueue::State::Cut) {
    place_->CutSlow();
    return Close();
  }
  if (state == ViewerQueue::State::Ended && !drainTimer_) StartDrainTimer();
  if (outgoing_.empty()) {
    if (state == ViewerQueue::State::Ended) Finish();
    return;
  }
  buffers_.clear();
  size_t bytes = 0;
  for (const Chunk& chunk : outgoing_) {
    buffers_.emplace_back(chunk.data, chunk.size);
    bytes += chunk.size;
  }
  Write(bytes);
}

void HttpViewer::Write(size_t bytes) {
  writing_ = true;
  auto self = Self<HttpViewer>();
  auto done = [self, bytes](error_code ec, size_t) {
    self->writing_ = false;
    self->outgoing_.clear();
    if (ec || !self->place_) return self->Close();
    self->place_->Sent(bytes);
    self->Pump();
  };
  if (chunked_) {
    asio::async_write(connection_->stream, http::make_chunk(buffers_), std::move(done));
  } else {
    asio::async_write(connection_->stream, buffers_, std::move(done));
  }
}

void HttpViewer::StartDrainTimer() {
  drainTimer_.emplace(connection_->stream.get_executor());
  drainTimer_->expires_after(Millis(context_.server.options.viewerDrainSeconds));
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
    self->connection_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->Close();
  };
  if (!chunked_) return close({}, 0);
  writing_ = true;
  asio::async_write(connection_->stream, http::make_chunk_last(), std::move(close));
}

void HttpViewer::Close() {
  if (connection_->Closed()) return;
  connection_->Close();
  drainTimer_.reset();
  decideTimer_.reset();
  // The place goes now, not when the last handler lets go of this viewer.
  place_.reset();
  joined_ = false;
  Forget();
}

}  // namespace Server
}  // namespace Halvex
