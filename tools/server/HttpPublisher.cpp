#include "HttpPublisher.h"

#include <algorithm>
#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

using Action = PublishLifecycle::Action;
using Read = PublishLifecycle::Read;
using Clock = std::chrono::steady_clock;

HttpPublisher::HttpPublisher(HttpContext& context,
                             std::unique_ptr<HttpConnection> connection,
                             Publication publication)
    : HttpRole(context, std::move(connection)),
      publication_(std::move(publication)) {}

void HttpPublisher::Start() {
  Register();
  // Both callbacks own the publisher: while the body is paused or the
  // ingest finishes, nothing else does. The queue drops its callback when
  // it ends and the ingest its own once called.
  auto self = Self<HttpPublisher>();
  const asio::any_io_executor strand = strand_;
  publication_.body->SetResume([self, strand] {
    asio::post(strand, [self] { self->Do(self->lifecycle_.OnResume()); });
  });
  // MPEG-TS or FLV, as the probe finds it.
  context_.publishing.Start(
      publication_, ContainerFormat::Probed,
      [self, strand](Ingest::Outcome outcome, const std::string& detail) {
        asio::post(strand, [self, outcome, detail] {
          self->OnOutcome(outcome, detail);
        });
      });
  started_ = Clock::now();
  const auto expect = connection_->parser->get()[http::field::expect];
  if (!beast::iequals(expect, "100-continue")) return ReadBody();
  auto proceed = std::make_shared<http::response<http::empty_body>>(
      http::status::continue_, connection_->version);
  http::async_write(
      connection_->stream, *proceed, [self, proceed](error_code ec, size_t) {
        if (self->connection_->Closed()) return;
        self->Do(self->lifecycle_.OnRead(ec ? Read::Broken : Read::More));
      });
}

void HttpPublisher::Do(Action action) {
  switch (action) {
    case Action::None: return;
    case Action::Read: return ReadBody();
    case Action::FinishBody:
      return publication_.body->Finish(lifecycle_.BodyEndedCleanly());
    case Action::CancelRead: {
      // The read (or the wait before it) completes at once, and answers.
      if (pauseTimer_) pauseTimer_->cancel();
      error_code ignored;
      connection_->stream.socket().cancel(ignored);
      return;
    }
    case Action::Answer: return Answer(lifecycle_.Outcome());
    case Action::Close: return Close();
    case Action::RefuseBody: {
      auto self = Self<HttpPublisher>();
      return writer_.Refuse(
          Refusal::BadRequest, self, [self](bool) { self->Close(); },
          "the body's chunked framing is broken\n");
    }
  }
}

void HttpPublisher::ReadBody() {
  if (connection_->Closed()) return;
  // The rate limit: reading waits while the body is ahead of it.
  const uint64_t rate = context_.server.options.maxPublishBytesPerSecond;
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - started_).count();
  const double allowed = static_cast<double>(rate) * (elapsed + 1.0);
  if (rate == 0 || static_cast<double>(bodyBytes_) <= allowed)
    return ReadSome();
  const double wait =
      (static_cast<double>(bodyBytes_) - allowed) / static_cast<double>(rate);
  pauseTimer_.emplace(connection_->stream.get_executor());
  pauseTimer_->expires_after(Millis(std::max(wait, 0.001)));
  auto self = Self<HttpPublisher>();
  pauseTimer_->async_wait([self](error_code ec) {
    if (self->connection_->Closed()) return;
    if (!ec && self->lifecycle_.Current() == PublishLifecycle::State::Reading) {
      return self->ReadSome();
    }
    self->Do(self->lifecycle_.OnRead(Read::More));
  });
}

void HttpPublisher::ReadSome() {
  RequestParser& parser = *connection_->parser;
  parser.get().body().data = chunk_;
  parser.get().body().size = sizeof chunk_;
  // Beast reads into the buffer only what its spare room holds, at least
  // 512 bytes: a request's small buffer would take a stream of several
  // Mbit/s in a thousand reads a second, each a wake-up of the ingest.
  if (connection_->buffer.capacity() < BodyReadBytes)
    connection_->buffer.reserve(BodyReadBytes);
  connection_->stream.expires_after(
      Millis(context_.server.options.publishIdleSeconds));
  auto self = Self<HttpPublisher>();
  http::async_read_some(connection_->stream, connection_->buffer, parser,
                        [self](error_code ec, size_t) { self->OnBody(ec); });
}

void HttpPublisher::OnBody(error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  const RequestParser& parser = *connection_->parser;
  const size_t got = sizeof chunk_ - parser.get().body().size;
  bodyBytes_ += got;
  if (connection_->Closed()) return;
  const bool reading = lifecycle_.Current() == PublishLifecycle::State::Reading;
  bool more = true;
  if (got > 0 && reading) more = publication_.body->Push(chunk_, got);
  Read read = more ? Read::More : Read::Full;
  if (ec) {
    if (context_.server.options.verbose && reading) {
      Log(connection_->peer + ": publish body: " + ec.message());
    }
    // Broke off, timed out, or a broken chunked encoding: the stream ends
    // without what was cut off; the last is the publisher's fault, and told.
    const bool framing =
        ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension;
    read = framing ? Read::Malformed : Read::Broken;
  } else if (parser.is_done()) {
    read = Read::Ended;
  }
  Do(lifecycle_.OnRead(read));
}

void HttpPublisher::OnOutcome(Ingest::Outcome outcome,
                              const std::string& detail) {
  if (connection_->Closed()) return;
  detail_ = detail;
  Do(lifecycle_.OnOutcome(outcome));
}

void HttpPublisher::Answer(Ingest::Outcome outcome) {
  auto self = Self<HttpPublisher>();
  auto close = [self](bool) { self->Close(); };
  switch (outcome) {
    case Ingest::Outcome::Ended:
      return writer_.Text(http::status::ok, "text/plain; charset=utf-8",
                          "published\n", self, close);
    case Ingest::Outcome::NotTransportStream:
      return writer_.Refuse(
          Refusal::BadRequest, self, close,
          ("the body is not MPEG-TS or FLV with a video stream" +
           (detail_.empty() ? std::string() : ": " + detail_) + "\n")
              .c_str());
    case Ingest::Outcome::Failed:
      return writer_.Refuse(Refusal::Unavailable, self, close);
    case Ingest::Outcome::BrokenOff: return Close();
  }
}

void HttpPublisher::Close() {
  if (connection_->Closed()) return;
  connection_->Close();
  lifecycle_.OnClosed();
  pauseTimer_.reset();
  publication_.body->Finish(false);
  Forget();
}

}  // namespace Server
}  // namespace Halvex
