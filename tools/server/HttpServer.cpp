// The one translation unit that includes Boost.Beast: it is slow to
// compile, and CI builds the suite four times.
#include "HttpServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Assets.h"
#include "ByteQueue.h"
#include "Ingest.h"
#include "PublishSeam.h"
#include "Routes.h"
#include "ServerLog.h"
#include "StatusPages.h"
#include "ViewerQueue.h"
#include "ViewerSeam.h"

namespace Halvex {
namespace Server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

// One write to a viewer takes at most this many queued bytes.
constexpr size_t MaxWriteBytes = 256 * 1024;
// Body bytes read from a publisher or an origin per read.
constexpr size_t BodyReadBytes = 64 * 1024;
// After an error answer to a request whose body was not read, the rest of
// it is read and dropped for this long, at most LingerBytes, so that the
// client sees the answer instead of a reset.
constexpr auto LingerTime = std::chrono::seconds(2);
constexpr size_t LingerBytes = 1024 * 1024;
// An edge's connect to its origin and the origin's answer.
constexpr auto OriginTimeout = std::chrono::seconds(10);
// After SIGINT or SIGTERM, how long connections get to close by themselves.
constexpr auto StopGrace = std::chrono::seconds(2);

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::string PeerOf(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

const char* ReasonText(http::status status) {
  switch (status) {
    case http::status::bad_request: return "bad request";
    case http::status::not_found: return "not found";
    case http::status::method_not_allowed: return "method not allowed";
    case http::status::conflict: return "the stream is live already";
    case http::status::request_header_fields_too_large:
      return "request header too large";
    case http::status::service_unavailable: return "server at its limit";
    case http::status::bad_gateway: return "the origin failed";
    default: return "error";
  }
}

class Connection;
class OriginPull;

}  // namespace

struct HttpServer::Impl : StreamOrigin {
  Impl(const ServerOptions& serverOptions, LiveMediaService& liveService,
       StreamRegistry& streamRegistry, ServerCounters& serverCounters)
      : options(serverOptions),
        service(liveService),
        registry(streamRegistry),
        counters(serverCounters),
        viewerSeam(ViewerSeam::Context{service, registry, counters, options},
                   options.originHost.empty() ? nullptr : this),
        ioc(std::max(1, serverOptions.ioThreads)),
        publishSeam(PublishSeam::Context{service, registry, counters, options}),
        acceptor(asio::make_strand(ioc)),
        signals(ioc, SIGINT, SIGTERM) {}

  void Accept();
  void OnSignal();
  void WaitForClosed();
  void Register(const std::shared_ptr<Connection>& connection);
  void Forget(const Connection* connection);

  // Edge: the hub for `name`, pulling it from the origin unless a pull or
  // a local publisher has it. Null at the stream limit.
  std::shared_ptr<StreamHub> Pull(const std::string& name) override;
  void ViewerLeft(const std::shared_ptr<StreamHub>& hub) override { CheckLinger(hub); }
  // Edge: stops the pull of `hub` once it has had no viewer for the linger
  // time.
  void CheckLinger(const std::shared_ptr<StreamHub>& hub);

  ServerOptions options;
  LiveMediaService& service;
  StreamRegistry& registry;
  ServerCounters& counters;
  // Outlives the context: a handler's connection may hold a viewer place.
  ViewerSeam viewerSeam;
  asio::io_context ioc;
  // Ends before the context: an ingest's last callback posts into it.
  PublishSeam publishSeam;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::atomic<bool> stopping{false};
  Clock::time_point stopDeadline;

  std::mutex mutex;
  std::map<const Connection*, std::weak_ptr<Connection>> connections;  // guarded
  std::map<std::string, std::shared_ptr<OriginPull>> pulls;            // guarded
};

namespace {

using Impl = HttpServer::Impl;

// A client of the origin: GET /live/NAME.ts, its body into a ByteQueue.
class OriginPull : public std::enable_shared_from_this<OriginPull> {
 public:
  OriginPull(Impl& server, std::shared_ptr<StreamHub> hub,
             std::shared_ptr<ByteQueue> body)
      : server_(server),
        hub_(std::move(hub)),
        name_(hub_->Name()),
        body_(std::move(body)),
        resolver_(asio::make_strand(server.ioc)),
        stream_(resolver_.get_executor()) {}

  void Start() {
    auto self = shared_from_this();
    body_->SetResume([self] {
      asio::post(self->stream_.get_executor(), [self] { self->Read(); });
    });
    resolver_.async_resolve(
        server_.options.originHost, std::to_string(server_.options.originPort),
        [self](error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->Fail("cannot resolve the origin: " + ec.message());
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

  void Stop() {
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      self->stopped_ = true;
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
      self->body_->Finish(false);
    });
  }

 private:
  void Fail(const std::string& why) {
    if (!stopped_) {
      Log("[" + name_ + "] edge pull: " + why);
      hub_->MarkSourceFailed();
    }
    body_->Finish(false);
  }

  void SendRequest() {
    request_.method(http::verb::get);
    request_.target("/live/" + name_ + ".ts");
    request_.version(11);
    request_.set(http::field::host, server_.options.originHost + ":" +
                                        std::to_string(server_.options.originPort));
    request_.set(http::field::user_agent, "livemedia-server edge");
    auto self = shared_from_this();
    http::async_write(stream_, request_, [self](error_code ec, size_t) {
      if (ec) return self->Fail("cannot send to the origin: " + ec.message());
      self->parser_.header_limit(static_cast<uint32_t>(self->server_.options.maxHeaderBytes));
      self->parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::async_read_header(
          self->stream_, self->buffer_, self->parser_,
          [self](error_code readError, size_t) {
            if (readError) {
              return self->Fail("no answer from the origin: " + readError.message());
            }
            if (self->parser_.get().result() != http::status::ok) {
              // The origin does not have it (an empty body, so the edge's
              // viewers get 404 too), or fails itself.
              if (self->parser_.get().result() != http::status::not_found) {
                self->Fail("the origin answered " +
                           std::to_string(self->parser_.get().result_int()));
              }
              self->body_->Finish(true);
              return;
            }
            self->Read();
          });
    });
  }

  void Read() {
    if (reading_ || stopped_) return;
    if (parser_.is_done()) {
      body_->Finish(true);
      return;
    }
    reading_ = true;
    parser_.get().body().data = chunk_;
    parser_.get().body().size = sizeof chunk_;
    stream_.expires_after(Millis(server_.options.publishIdleSeconds));
    auto self = shared_from_this();
    http::async_read_some(stream_, buffer_, parser_, [self](error_code ec, size_t) {
      self->reading_ = false;
      if (ec == http::error::need_buffer) ec = {};
      const size_t got = sizeof self->chunk_ - self->parser_.get().body().size;
      bool more = true;
      if (got > 0) more = self->body_->Push(self->chunk_, got);
      if (ec) {
        self->body_->Finish(false);
        return;
      }
      if (self->parser_.is_done()) {
        self->body_->Finish(true);
        return;
      }
      if (more) self->Read();
    });
  }

  Impl& server_;
  std::shared_ptr<StreamHub> hub_;
  const std::string name_;
  std::shared_ptr<ByteQueue> body_;
  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response_parser<http::buffer_body> parser_;
  unsigned char chunk_[BodyReadBytes];
  bool reading_ = false;
  bool stopped_ = false;
};

// One accepted connection: reads requests, answers the small ones, and
// becomes a viewer or a publisher for /live/.
class Connection : public ViewerWriter, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server),
        counted_(server.counters, Protocol::Http),
        stream_(std::move(socket)),
        peer_(PeerOf(stream_.socket())) {}

  void Wake() override {
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->Pump(); });
  }

  void Start() { ReadHeader(); }

  // From any thread: closes the connection on its strand.
  void Shutdown() {
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->Close(); });
  }

  // A connection over the limit: answer 503 and close.
  void RefuseOverLimit() {
    server_.counters.Refuse(Refusal::TooManyConnections);
    keepAlive_ = false;
    SendError(http::status::service_unavailable, 11);
  }

 private:
  // ---- requests -------------------------------------------------------

  void ReadHeader() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.options.maxHeaderBytes));
    // Unlimited: a live publish never ends on its own. (Boost 1.74 takes
    // boost::none for a Content-Length body as a limit of zero.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(Millis(server_.options.headerTimeoutSeconds));
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (closed_) return;
    if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      return Close();
    }
    keepAlive_ = false;
    if (server_.options.verbose && ec) Log(peer_ + ": request: " + ec.message());
    if (ec == beast::error::timeout) {
      // Nothing arrived (an idle keep-alive connection), or a request that
      // trickles in too slowly: neither gets an answer.
      return Close();
    }
    if (ec == http::error::header_limit) {
      // The parser fills in the target once the request line is whole.
      if (parser_->get().target().empty()) {
        server_.counters.Refuse(Refusal::BadRequest);
        return SendError(http::status::bad_request, 11);
      }
      server_.counters.Refuse(Refusal::HeadersTooLarge);
      return SendError(http::status::request_header_fields_too_large, 11);
    }
    if (ec) {
      server_.counters.Refuse(Refusal::BadRequest);
      return SendError(http::status::bad_request, 11);
    }
    const auto& request = parser_->get();
    version_ = request.version();
    const size_t lineLength = request.method_string().size() +
                              request.target().size() + 10;
    if (lineLength > server_.options.maxRequestLineBytes) {
      server_.counters.Refuse(Refusal::BadRequest);
      return SendError(http::status::bad_request, version_);
    }
    // Keep-alive only between requests without a body; one with a body
    // that is not a publish gets its answer and the connection closes.
    keepAlive_ = request.keep_alive() && parser_->is_done();
    Route(request);
  }

  void Route(const http::request<http::buffer_body>& request) {
    const Target target = ParseTarget(request.target());
    const http::verb method = request.method();
    const bool get = method == http::verb::get;
    switch (target.route) {
      case Route::BadName:
        server_.counters.Refuse(Refusal::BadRequest);
        return SendError(http::status::bad_request, version_);
      case Route::NotFound:
        server_.counters.Refuse(Refusal::NotFound);
        return SendError(http::status::not_found, version_);
      case Route::LiveStream:
        if (get) return Play(target.name);
        if (method == http::verb::post || method == http::verb::put) {
          return Publish(target.name, request);
        }
        return RefuseMethod("GET, POST, PUT");
      default:
        break;
    }
    if (!get) return RefuseMethod("GET");
    switch (target.route) {
      case Route::StreamsApi:
        return SendText(http::status::ok, "application/json",
                        RenderStreamsJson(LiveFigures()));
      case Route::Metrics:
        return SendText(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                        RenderMetrics(server_.counters, LiveFigures()));
      case Route::Index:
        return SendText(http::status::ok, "text/html; charset=utf-8",
                        RenderIndex(LiveFigures()));
      case Route::Watch:
      case Route::Asset: {
        const Asset* asset =
            FindAsset(target.route == Route::Watch ? "watch.html" : target.name);
        if (asset == nullptr) {
          server_.counters.Refuse(Refusal::NotFound);
          return SendError(http::status::not_found, version_);
        }
        return SendText(http::status::ok, ContentTypeFor(asset->name),
                        std::string(reinterpret_cast<const char*>(asset->data),
                                    asset->size));
      }
      default:
        server_.counters.Refuse(Refusal::NotFound);
        return SendError(http::status::not_found, version_);
    }
  }

  std::vector<HubFigures> LiveFigures() const {
    std::vector<HubFigures> figures;
    for (const auto& hub : server_.registry.All()) {
      if (hub->IsLive()) figures.push_back(hub->Figures());
    }
    return figures;
  }

  void RefuseMethod(const char* allow) {
    server_.counters.Refuse(Refusal::MethodNotAllowed);
    allow_ = allow;
    keepAlive_ = false;
    SendError(http::status::method_not_allowed, version_);
  }

  void SendError(http::status status, unsigned version) {
    if (!parser_ || !parser_->is_done()) keepAlive_ = false;
    SendText(status, "text/plain; charset=utf-8",
             std::string(ReasonText(status)) + "\n", version);
  }

  void SendText(http::status status, const char* contentType, std::string body,
                unsigned version = 0) {
    auto response = std::make_shared<http::response<http::string_body>>(
        status, version == 0 ? version_ : version);
    response->set(http::field::server, "livemedia-server");
    response->set(http::field::content_type, contentType);
    response->set(http::field::cache_control, "no-store");
    if (!allow_.empty()) response->set(http::field::allow, allow_);
    response->body() = std::move(body);
    response->keep_alive(keepAlive_);
    response->prepare_payload();
    const bool unreadBody = parser_ && !parser_->is_done();
    auto self = shared_from_this();
    stream_.expires_after(Millis(server_.options.headerTimeoutSeconds));
    http::async_write(stream_, *response,
                      [self, response, unreadBody](error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (self->keepAlive_) return self->ReadHeader();
                        if (unreadBody) return self->Linger();
                        self->CloseGracefully();
                      });
  }

  // Reads and drops what the client still sends, then closes.
  void Linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = Clock::now() + LingerTime;
    LingerRead();
  }
  void LingerRead() {
    if (closed_ || Clock::now() >= lingerUntil_ || lingered_ >= LingerBytes) {
      return Close();
    }
    stream_.expires_at(lingerUntil_);
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(scratch_), [self](error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec) return self->Close();
      self->LingerRead();
    });
  }

  void CloseGracefully() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    drainTimer_.reset();
    pauseTimer_.reset();
    viewer_.reset();
    if (body_) body_->Finish(false);
    server_.Forget(this);
  }

  // ---- play -----------------------------------------------------------

  void Play(const std::string& name) {
    Refusal refusal = Refusal::NotFound;
    viewer_ = server_.viewerSeam.Open(name, Protocol::Http, peer_, refusal);
    if (!viewer_) {
      server_.counters.Refuse(refusal);
      return SendError(refusal == Refusal::NotFound ? http::status::not_found
                                                    : http::status::service_unavailable,
                       version_);
    }
    if (server_.options.viewerSocketBufferBytes > 0) {
      error_code ignored;
      stream_.socket().set_option(
          asio::socket_base::send_buffer_size(
              static_cast<int>(server_.options.viewerSocketBufferBytes)),
          ignored);
    }
    // Wait for the source to show its media (a publisher still probing, an
    // edge's pull still connecting); the answer comes on this strand.
    stream_.expires_never();
    auto self = shared_from_this();
    viewer_->WhenDecided([self](bool live) {
      asio::post(self->stream_.get_executor(), [self, live] { self->OnDecided(live); });
    });
    WatchForClose();
  }

  void OnDecided(bool live) {
    if (closed_) return;
    Refusal refusal = Refusal::NotFound;
    if (!viewer_->Join(live, weak_from_this(), refusal)) {
      keepAlive_ = false;
      server_.counters.Refuse(refusal);
      return SendError(refusal == Refusal::BadGateway ? http::status::bad_gateway
                                                      : http::status::not_found,
                       version_);
    }
    joined_ = true;

    chunked_ = version_ >= 11;
    playResponse_.emplace(http::status::ok, version_);
    playResponse_->set(http::field::server, "livemedia-server");
    playResponse_->set(http::field::content_type, "video/mp2t");
    playResponse_->set(http::field::cache_control, "no-store");
    playResponse_->set(http::field::access_control_allow_origin, "*");
    playResponse_->keep_alive(false);
    if (chunked_) playResponse_->chunked(true);
    playSerializer_.emplace(*playResponse_);
    writing_ = true;
    auto self = shared_from_this();
    http::async_write_header(stream_, *playSerializer_, [self](error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Pump();
    });
  }

  // A viewer sends nothing after its request; any byte or the end of its
  // side tells that it left.
  void WatchForClose() {
    auto self = shared_from_this();
    stream_.socket().async_read_some(asio::buffer(scratch_), [self](error_code ec, size_t) {
      if (ec) return self->Close();
      self->WatchForClose();
    });
  }

  void CutSlow() {
    viewer_->CutSlow();
    Close();
  }

  void Pump() {
    if (closed_ || !viewer_ || !joined_) return;
    if (writing_ || !playSerializer_) {
      // A write that a stalled viewer never completes: closing ends it.
      if (viewer_->CurrentState() == ViewerQueue::State::Cut) CutSlow();
      return;
    }
    outgoing_.clear();
    const ViewerQueue::State state = viewer_->Take(outgoing_, MaxWriteBytes);
    if (state == ViewerQueue::State::Cut) return CutSlow();
    if (state == ViewerQueue::State::Ended && !drainTimer_) StartDrainTimer();
    if (outgoing_.empty()) {
      if (state == ViewerQueue::State::Ended) return Finish();
      return;
    }
    buffers_.clear();
    size_t bytes = 0;
    for (const Chunk& chunk : outgoing_) {
      buffers_.emplace_back(chunk.data, chunk.size);
      bytes += chunk.size;
    }
    writing_ = true;
    auto self = shared_from_this();
    auto done = [self, bytes](error_code ec, size_t) {
      self->writing_ = false;
      self->outgoing_.clear();
      if (ec) return self->Close();
      if (self->viewer_) self->viewer_->Sent(bytes);
      self->Pump();
    };
    if (chunked_) {
      asio::async_write(stream_, http::make_chunk(buffers_), std::move(done));
    } else {
      asio::async_write(stream_, buffers_, std::move(done));
    }
  }

  void StartDrainTimer() {
    drainTimer_.emplace(stream_.get_executor());
    drainTimer_->expires_after(Millis(server_.options.viewerDrainSeconds));
    auto self = shared_from_this();
    drainTimer_->async_wait([self](error_code ec) {
      if (!ec) self->Close();
    });
  }

  // The stream ended and everything was sent: end the response cleanly.
  void Finish() {
    if (!chunked_) return CloseGracefully();
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(stream_, http::make_chunk_last(), [self](error_code, size_t) {
      self->writing_ = false;
      self->CloseGracefully();
    });
  }

  // ---- publish --------------------------------------------------------

  void Publish(const std::string& name, const http::request<http::buffer_body>& request) {
    if (parser_->is_done()) {
      server_.counters.Refuse(Refusal::BadRequest);
      keepAlive_ = false;
      return SendText(http::status::bad_request, "text/plain; charset=utf-8",
                      "a publish needs a body, chunked or with a Content-Length\n");
    }
    keepAlive_ = false;
    Refusal refusal = Refusal::Conflict;
    std::optional<Publication> claim =
        server_.publishSeam.Claim(name, PublishSource{Protocol::Http, false, peer_}, refusal);
    if (!claim) {
      server_.counters.Refuse(refusal);
      return SendError(refusal == Refusal::Conflict ? http::status::conflict
                                                    : http::status::service_unavailable,
                       version_);
    }
    body_ = claim->body;
    // Both callbacks own the connection: while the body is paused or the
    // ingest finishes, nothing else does. The queue drops its callback when
    // it ends and the ingest its own once called.
    auto self = shared_from_this();
    body_->SetResume([self] {
      asio::post(self->stream_.get_executor(), [self] { self->ReadBody(); });
    });
    server_.publishSeam.Start(*claim, ContainerFormat::MpegTs,
                              [self](Ingest::Outcome outcome, const std::string&) {
                                asio::post(self->stream_.get_executor(),
                                           [self, outcome] { self->OnIngestDone(outcome); });
                              });
    publishStart_ = Clock::now();
    const auto expect = request[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(
          http::status::continue_, version_);
      http::async_write(stream_, *proceed, [self, proceed](error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (closed_ || reading_ || bodyDone_ || ingestDone_) return;
    // The rate limit: reading waits while the body is ahead of it.
    const uint64_t rate = server_.options.maxPublishBytesPerSecond;
    if (rate > 0) {
      const double elapsed =
          std::chrono::duration<double>(Clock::now() - publishStart_).count();
      const double allowed = static_cast<double>(rate) * (elapsed + 1.0);
      if (static_cast<double>(bodyBytes_) > allowed) {
        const double wait = (static_cast<double>(bodyBytes_) - allowed) / static_cast<double>(rate);
        pauseTimer_.emplace(stream_.get_executor());
        pauseTimer_->expires_after(Millis(std::max(wait, 0.001)));
        auto self = shared_from_this();
        reading_ = true;
        pauseTimer_->async_wait([self](error_code ec) {
          self->reading_ = false;
          if (!ec) self->ReadBody();
        });
        return;
      }
    }
    reading_ = true;
    parser_->get().body().data = chunk_;
    parser_->get().body().size = sizeof chunk_;
    stream_.expires_after(Millis(server_.options.publishIdleSeconds));
    auto self = shared_from_this();
    http::async_read_some(stream_, buffer_, *parser_, [self](error_code ec, size_t) {
      self->reading_ = false;
      self->OnBody(ec);
    });
  }

  void OnBody(error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = sizeof chunk_ - parser_->get().body().size;
    bodyBytes_ += got;
    bool more = true;
    if (got > 0 && !ingestDone_) more = body_->Push(chunk_, got);
    if (closed_) return;
    if (ingestDone_) return Answer();
    if (ec) {
      if (server_.options.verbose) Log(peer_ + ": publish body: " + ec.message());
      // Broke off, timed out, or a broken chunked encoding: the stream
      // ends without what was cut off.
      bodyDone_ = true;
      bodyBroken_ = true;
      body_->Finish(false);
      return;
    }
    if (parser_->is_done()) {
      bodyDone_ = true;
      body_->Finish(true);
      return;
    }
    if (more) ReadBody();
  }

  void OnIngestDone(Ingest::Outcome outcome) {
    if (closed_) return;
    ingestDone_ = true;
    outcome_ = outcome;
    if (pauseTimer_) pauseTimer_->cancel();
    if (reading_ && !bodyDone_) {
      // Refused while the body still comes: the read completes at once and
      // answers (see OnBody).
      stream_.socket().cancel();
      return;
    }
    Answer();
  }

  void Answer() {
    if (answered_) return;
    answered_ = true;
    if (bodyBroken_) return Close();
    switch (outcome_) {
      case Ingest::Outcome::Ended:
        return SendText(http::status::ok, "text/plain; charset=utf-8", "published\n");
      case Ingest::Outcome::NotTransportStream:
        server_.counters.Refuse(Refusal::BadRequest);
        return SendText(http::status::bad_request, "text/plain; charset=utf-8",
                        "the body is not MPEG-TS with a video stream\n");
      case Ingest::Outcome::Failed:
        server_.counters.Refuse(Refusal::Unavailable);
        return SendError(http::status::service_unavailable, version_);
      case Ingest::Outcome::BrokenOff:
        return Close();
    }
  }

  Impl& server_;
  CountedConnection counted_;
  beast::tcp_stream stream_;
  const std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closed_ = false;
  std::string allow_;
  unsigned char scratch_[512];
  Clock::time_point lingerUntil_;
  size_t lingered_ = 0;

  // Viewer.
  std::unique_ptr<LiveViewer> viewer_;
  bool joined_ = false;
  std::optional<http::response<http::empty_body>> playResponse_;
  std::optional<http::response_serializer<http::empty_body>> playSerializer_;
  bool chunked_ = false;
  bool writing_ = false;
  std::vector<Chunk> outgoing_;
  std::vector<asio::const_buffer> buffers_;
  std::optional<asio::steady_timer> drainTimer_;

  // Publisher.
  std::shared_ptr<ByteQueue> body_;
  unsigned char chunk_[BodyReadBytes];
  bool reading_ = false;
  bool bodyDone_ = false;
  bool bodyBroken_ = false;
  bool ingestDone_ = false;
  bool answered_ = false;
  Ingest::Outcome outcome_ = Ingest::Outcome::Failed;
  uint64_t bodyBytes_ = 0;
  Clock::time_point publishStart_;
  std::optional<asio::steady_timer> pauseTimer_;
};

}  // namespace

void Impl::Accept() {
  // Handlers hold the server by pointer: it outlives its io_context's
  // handlers, and a shared owner in one would keep it alive forever.
  Impl* self = this;
  acceptor.async_accept(asio::make_strand(ioc), [self](error_code ec, tcp::socket socket) {
    if (self->stopping.load()) return;
    if (!ec) {
      auto connection = std::make_shared<Connection>(*self, std::move(socket));
      self->Register(connection);
      if (self->counters.connections.load() > self->options.maxConnections) {
        connection->RefuseOverLimit();
      } else {
        connection->Start();
      }
    } else if (ec == asio::error::no_descriptors) {
      // Out of file descriptors: the pending connection waits in the
      // backlog until one is free.
      Log("accept: " + ec.message());
    }
    self->Accept();
  });
}

void Impl::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> hold(mutex);
  connections[connection.get()] = connection;
}

void Impl::Forget(const Connection* connection) {
  std::lock_guard<std::mutex> hold(mutex);
  connections.erase(connection);
}

std::shared_ptr<StreamHub> Impl::Pull(const std::string& name) {
  if (stopping.load()) return nullptr;
  Refusal refusal = Refusal::Conflict;
  std::optional<Publication> claim = publishSeam.Claim(
      name,
      PublishSource{Protocol::Http, true,
                    options.originHost + ":" + std::to_string(options.originPort)},
      refusal);
  if (!claim) return registry.Find(name);
  auto pull = std::make_shared<OriginPull>(*this, claim->hub, claim->body);
  {
    std::lock_guard<std::mutex> hold(mutex);
    pulls[name] = pull;
  }
  Impl* self = this;  // ingests end before the server does
  publishSeam.Start(*claim, ContainerFormat::MpegTs,
                    [self, name, pull](Ingest::Outcome, const std::string&) {
    pull->Stop();
    std::lock_guard<std::mutex> hold(self->mutex);
    auto at = self->pulls.find(name);
    if (at != self->pulls.end() && at->second == pull) self->pulls.erase(at);
  });
  pull->Start();
  return claim->hub;
}

void Impl::CheckLinger(const std::shared_ptr<StreamHub>& hub) {
  if (stopping.load()) return;
  auto timer = std::make_shared<asio::steady_timer>(ioc);
  timer->expires_after(Millis(options.edgeLingerSeconds));
  Impl* self = this;
  timer->async_wait([self, hub, timer](error_code ec) {
    if (ec || self->stopping.load()) return;
    Clock::time_point since;
    if (!hub->IdleSince(since)) return;
    if (Clock::now() - since < Millis(self->options.edgeLingerSeconds) -
                                   std::chrono::milliseconds(50)) {
      return self->CheckLinger(hub);  // a viewer came and went meanwhile
    }
    std::shared_ptr<OriginPull> pull;
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      auto at = self->pulls.find(hub->Name());
      if (at != self->pulls.end()) pull = at->second;
    }
    if (pull && self->registry.Find(hub->Name()) == hub) {
      Log("[" + hub->Name() + "] edge pull stops: no viewer");
      pull->Stop();
    }
  });
}

void Impl::OnSignal() {
  if (stopping.exchange(true)) return;
  Log("stopping");
  error_code ignored;
  acceptor.close(ignored);
  std::vector<std::shared_ptr<Connection>> open;
  std::vector<std::shared_ptr<OriginPull>> pulling;
  {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& entry : connections) {
      if (auto connection = entry.second.lock()) open.push_back(connection);
    }
    for (auto& entry : pulls) pulling.push_back(entry.second);
  }
  publishSeam.StopAll(nullptr);
  for (auto& connection : open) connection->Shutdown();
  for (auto& pull : pulling) pull->Stop();
  stopDeadline = Clock::now() + StopGrace;
  WaitForClosed();
}

void Impl::WaitForClosed() {
  bool done = false;
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = connections.empty() && publishSeam.Running() == 0;
  }
  // Whatever has not closed by itself within the grace time is dropped.
  if (done || Clock::now() >= stopDeadline) {
    ioc.stop();
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(ioc);
  timer->expires_after(std::chrono::milliseconds(20));
  Impl* self = this;
  timer->async_wait([self, timer](error_code) { self->WaitForClosed(); });
}

HttpServer::HttpServer(const ServerOptions& options, LiveMediaService& service,
                       StreamRegistry& registry, ServerCounters& counters)
    : impl_(std::make_unique<Impl>(options, service, registry, counters)) {}

HttpServer::~HttpServer() = default;

HttpServer::ListenResult HttpServer::Listen(std::string& error) {
  error_code ec;
  const auto address = asio::ip::make_address(impl_->options.httpAddress, ec);
  if (ec) {
    error = "--http: '" + impl_->options.httpAddress + "' is not an IP address";
    return ListenResult::NotAnAddress;
  }
  const tcp::endpoint endpoint(address, impl_->options.httpPort);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + impl_->options.httpAddress + ":" +
            std::to_string(impl_->options.httpPort) + ": " + ec.message();
    return ListenResult::Failed;
  }
  return ListenResult::Listening;
}

std::string HttpServer::Endpoint() const {
  error_code ec;
  const tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  if (ec) return "?";
  const std::string address = local.address().is_v6()
                                  ? "[" + local.address().to_string() + "]"
                                  : local.address().to_string();
  return address + ":" + std::to_string(local.port());
}

void HttpServer::Run() {
  Impl* impl = impl_.get();
  impl->signals.async_wait([impl](error_code ec, int) {
    if (!ec) impl->OnSignal();
  });
  impl->Accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < impl->options.ioThreads; ++i) {
    threads.emplace_back([impl] { impl->ioc.run(); });
  }
  impl->ioc.run();
  for (std::thread& thread : threads) thread.join();
  {
    std::lock_guard<std::mutex> hold(impl->mutex);
    impl->pulls.clear();
  }
  {
    std::lock_guard<std::mutex> hold(impl->mutex);
    impl->connections.clear();
  }
}

}  // namespace Server
}  // namespace Halvex
