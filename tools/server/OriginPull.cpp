/*
 * Fetches a live stream over HTTP and pushes its body into a queue chunk by chunk. Start resolves
 * and connects, or has a TLS client do so; both ways meet in SendRequest, then OnAnswer checks the
 * status and Read loops over the body. The loop pauses when the queue's Push returns false, and
 * the queue's resume callback starts it again. The handlers share one strand, which guards
 * reading_ and stopped_ without a lock.
 */
#include "OriginPull.h"

#include <unistd.h>

#include <limits>
#include <utility>

#include "ServerLog.h"
#include "TlsClient.h"

namespace Halvex {
namespace Server {

// The stream takes the resolver's strand as its executor, so the completions of both run one at a
// time. name_ is read from hub_, which must therefore be declared before it.
OriginPull::OriginPull(HttpContext& context, std::shared_ptr<StreamHub> hub,
                       std::shared_ptr<ByteQueue> body)
    : context_(context),
      hub_(std::move(hub)),
      name_(hub_->Name()),
      body_(std::move(body)),
      resolver_(asio::make_strand(context.ioc)),
      stream_(resolver_.get_executor()) {}

// The object must already be held by a shared_ptr. Each handler captures self, which keeps the
// pull alive while an operation is pending.
void OriginPull::Start() {
  auto self = shared_from_this();
  body_->SetResume([self] {
    asio::post(self->stream_.get_executor(), [self] { self->Read(); });
  });
  const ServerOptions& options = context_.server.options;
  if (options.originTls) return StartTls();
  resolver_.async_resolve(
      options.originHost, std::to_string(options.originPort),
      [self](error_code ec, tcp::resolver::results_type results) {
        if (ec) return self->Fail("cannot resolve the origin: " + ec.message());
        // One deadline for the connect, the request and the answer's header together: it is not
        // renewed until Read sets its own.
        self->stream_.expires_after(OriginTimeout);
        self->stream_.async_connect(
            results, [self](error_code connectError, const tcp::endpoint&) {
              if (connectError) {
                return self->Fail("cannot connect to the origin: " +
                                  connectError.message());
              }
              self->SendRequest();
            });
      });
}

// The same GET through a TLS client whose plain end is this stream's
// socket; a certificate the origin fails is logged and marks the source
// failed, like a refused connect.
void OriginPull::StartTls() {
  auto self = shared_from_this();
  const ServerOptions& options = context_.server.options;
  DialTls(context_.ioc, context_.operations.originTls, options.originHost,
          options.originPort,
          std::chrono::duration_cast<std::chrono::milliseconds>(OriginTimeout),
          [self](int plain, const std::string& why) {
            // Moves to the strand before touching the stream or stopped_. Once assign succeeds the
            // socket owns the descriptor, so it is closed by hand only when assign fails.
            asio::post(self->stream_.get_executor(), [self, plain, why] {
              if (plain < 0) {
                return self->Fail("cannot reach the origin over TLS: " + why);
              }
              error_code ec;
              self->stream_.socket().assign(tcp::v4(), plain, ec);
              if (ec || self->stopped_) {
                if (ec) ::close(plain);
                return self->Fail("the origin's connection: " +
                                  (ec ? ec.message() : "stopped"));
              }
              self->SendRequest();
            });
          });
}

void OriginPull::Stop() {
  auto self = shared_from_this();
  asio::post(stream_.get_executor(), [self] {
    // Set before the close, so that the operations the close aborts reach Fail without a log line
    // or a failed mark.
    self->stopped_ = true;
    error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->stream_.close();
    self->body_->Finish(false);
  });
}

// The hub is marked before the body ends, so that whoever sees the end finds the mark already
// there. After Stop only the body is ended.
void OriginPull::Fail(const std::string& why) {
  if (!stopped_) {
    Log("[" + name_ + "] edge pull: " + why);
    hub_->MarkSourceFailed();
  }
  body_->Finish(false);
}

void OriginPull::SendRequest() {
  const ServerOptions& options = context_.server.options;
  request_.method(http::verb::get);
  std::string target = "/live/" + name_ + ".ts";
  if (context_.operations.playSecret != nullptr) {
    // An edge that guards its viewers with the origin's secret signs its
    // own pulls: a URL good for a short while, never logged.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Absolute Unix seconds: a pull made at 1000 is signed to expire at 1060. The signature covers
    // the same text that goes into the URL.
    const std::string expires = std::to_string(now + PulledUrlSeconds);
    target += "?expires=" + expires +
              "&token=" + context_.operations.playSecret->Sign(name_, expires);
  }
  request_.target(target);
  request_.version(11);
  request_.set(http::field::host,
               options.originHost + ":" + std::to_string(options.originPort));
  request_.set(http::field::user_agent, "livemedia-server edge");
  auto self = shared_from_this();
  http::async_write(stream_, request_, [self](error_code ec, size_t) {
    if (ec) return self->Fail("cannot send to the origin: " + ec.message());
    self->parser_.header_limit(
        static_cast<uint32_t>(self->context_.server.options.maxHeaderBytes));
    // Beast's default limit on a response body would cut off a live stream, which has no set
    // length.
    self->parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        self->stream_, self->buffer_, self->parser_,
        [self](error_code readError, size_t) { self->OnAnswer(readError); });
  });
}

void OriginPull::OnAnswer(error_code ec) {
  if (ec) return Fail("no answer from the origin: " + ec.message());
  const auto& answer = parser_.get();
  if (answer.result() != http::status::ok) {
    // The origin does not have it (an empty body, so the edge's viewers get
    // 404 too), or fails itself.
    if (answer.result() != http::status::not_found) {
      Fail("the origin answered " + std::to_string(answer.result_int()));
    }
    body_->Finish(true);
    return;
  }
  Read();
}

void OriginPull::Read() {
  // Both the resume callback and a finished read call this. The flag keeps a second read from
  // starting on the same parser and chunk_ while one is pending.
  if (reading_ || stopped_) return;
  if (parser_.is_done()) {
    body_->Finish(true);
    return;
  }
  reading_ = true;
  // The parser lowers size as it fills the chunk, so both fields are set again for each read.
  parser_.get().body().data = chunk_;
  parser_.get().body().size = sizeof chunk_;
  // Room for a whole read: see HttpPublisher::ReadSome.
  if (buffer_.capacity() < BodyReadBytes) buffer_.reserve(BodyReadBytes);
  // Renewed for each read, so it bounds a silence of the origin and not the length of the pull.
  stream_.expires_after(Millis(context_.server.options.publishIdleSeconds));
  auto self = shared_from_this();
  http::async_read_some(
      stream_, buffer_, parser_, [self](error_code ec, size_t) {
        self->reading_ = false;
        // need_buffer only says that chunk_ is full, which is no failure here: the next read
        // offers it again.
        if (ec == http::error::need_buffer) ec = {};
        // size now holds the room left over: 65536 less 61440 left means 4096 bytes came. They are
        // pushed before the error is looked at, so bytes that arrive along with one are kept.
        const size_t got =
            sizeof self->chunk_ - self->parser_.get().body().size;
        bool more = true;
        if (got > 0) more = self->body_->Push(self->chunk_, got);
        if (ec) return self->body_->Finish(false);
        if (self->parser_.is_done()) return self->body_->Finish(true);
        if (more) self->Read();
      });
}

}  // namespace Server
}  // namespace Halvex
