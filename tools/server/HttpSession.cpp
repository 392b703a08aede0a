#include "HttpSession.h"

#include <limits>
#include <utility>

#include "Assets.h"
#include "ControlApi.h"
#include "Dashboard.h"
#include "HttpPublisher.h"
#include "HttpViewer.h"
#include "PublishKeys.h"
#include "RecorderMetrics.h"
#include "ServerLog.h"
#include "StatusPages.h"

namespace Halvex {
namespace Server {
namespace {

std::vector<HubFigures> LiveFigures(const StreamRegistry& registry) {
  std::vector<HubFigures> figures;
  for (const auto& hub : registry.All()) {
    if (hub->IsLive()) figures.push_back(hub->Figures());
  }
  return figures;
}

std::vector<HubFigures> DecidingFigures(const StreamRegistry& registry) {
  std::vector<HubFigures> figures;
  for (const auto& hub : registry.All()) {
    if (hub->Deciding()) figures.push_back(hub->Figures());
  }
  return figures;
}

// Whether a proxy in front of the server reads the request as the server
// does: one Host (none only before HTTP/1.1), and no Transfer-Encoding but
// exactly "chunked", so that where the body ends is beyond dispute.
bool Unambiguous(const http::request<http::buffer_body>& request) {
  const size_t hosts = request.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && request.version() >= 11)) return false;
  const size_t codings = request.count(http::field::transfer_encoding);
  return codings == 0 ||
         (codings == 1 &&
          beast::iequals(request[http::field::transfer_encoding], "chunked"));
}

// Names one publish in a snapshot's ETag: the stream's id, which a new
// publish of the name does not share.
std::string PublishKey(const StreamId& id) {
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : id.guid.bytes) {
    key += digits[byte >> 4];
    key += digits[byte & 15];
  }
  return key;
}

}  // namespace

HttpSession::HttpSession(HttpContext& context, tcp::socket socket)
    : HttpRole(context, std::make_unique<HttpConnection>(
                            context.server.counters, std::move(socket))) {}

void HttpSession::Start(PeerLimits::Slot slot) {
  connection_->peerSlot = std::move(slot);
  Register();
  auto self = Self<HttpSession>();
  asio::post(strand_, [self] { self->ReadHeader(); });
}

void HttpSession::RefuseOverLimit(const char* text) {
  Register();
  auto self = Self<HttpSession>();
  asio::post(strand_, [self, text] {
    if (!self->connection_ || self->connection_->Closed()) return;
    self->connection_->keepAlive = false;
    self->Refuse(Refusal::TooManyConnections, text);
  });
}

void HttpSession::ReadHeader() {
  if (!connection_ || connection_->Closed()) return;
  HttpConnection& c = *connection_;
  c.parser.emplace();
  c.version = 11;  // until a request line says otherwise
  c.head = false;
  c.parser->header_limit(
      static_cast<uint32_t>(context_.server.options.maxHeaderBytes));
  // Unlimited: a live publish never ends on its own. (Boost 1.74 takes
  // boost::none for a Content-Length body as a limit of zero.)
  c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  c.stream.expires_after(Millis(context_.server.options.headerTimeoutSeconds));
  auto self = Self<HttpSession>();
  http::async_read_header(
      c.stream, c.buffer, *c.parser,
      [self](error_code ec, size_t) { self->OnHeader(ec); });
}

void HttpSession::OnHeader(error_code ec) {
  if (!connection_ || connection_->Closed()) return;
  if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted) {
    return Close();
  }
  HttpConnection& c = *connection_;
  c.keepAlive = false;
  if (context_.server.options.verbose && ec)
    Log(c.peer + ": request: " + ec.message());
  if (RefuseUnreadable(ec)) return;
  const auto& request = c.parser->get();
  c.version = request.version();
  const size_t lineLength =
      request.method_string().size() + request.target().size() + 10;
  // A whole header arrived: the connection is no longer one of its
  // address's that are still sending one.
  c.peerSlot = PeerLimits::Slot();
  if (!Unambiguous(request)) {
    return Refuse(
        Refusal::BadRequest,
        "the request's framing is ambiguous: one Host, and a Transfer-Encoding "
        "of chunked or none\n");
  }
  if (lineLength > context_.server.options.maxRequestLineBytes) {
    return Refuse(Refusal::BadRequest);
  }
  c.head = request.method() == http::verb::head;
  // Keep-alive only between requests without a body; one with a body
  // that is not a publish gets its answer and the connection closes.
  c.keepAlive = request.keep_alive() && c.parser->is_done();
  RouteRequest(request);
}

// A header that could not be read: true once it is answered (or closed).
bool HttpSession::RefuseUnreadable(error_code ec) {
  if (!ec) return false;
  if (ec == beast::error::timeout) {
    // Nothing arrived (an idle keep-alive connection), or a request that
    // trickles in too slowly: neither gets an answer.
    Close();
  } else if (ec == http::error::header_limit &&
             !connection_->parser->get().target().empty()) {
    // The parser fills in the target once the request line is whole.
    Refuse(Refusal::HeadersTooLarge);
  } else {
    Refuse(Refusal::BadRequest);
  }
  return true;
}

void HttpSession::RouteRequest(
    const http::request<http::buffer_body>& request) {
  const Target target = ParseTarget(OriginForm(request.target()));
  const http::verb method = request.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  switch (target.route) {
    case Route::BadName:
      return Refuse(Refusal::BadRequest,
                    "a stream name is 1 to 64 characters of A-Z a-z 0-9 _ -\n");
    case Route::NotFound: return Refuse(Refusal::NotFound);
    case Route::Hls:
      if (method != http::verb::get) return RefuseMethod("GET");
      return ServeHls(target.name, request);
    case Route::LiveStream:
      if (method == http::verb::get)
        return Play(target.name, Ticket(request.target()));
      if (method == http::verb::head)
        return HeadOfStream(target.name, Ticket(request.target()));
      if (method == http::verb::post || method == http::verb::put) {
        return Publish(target.name, PresentedKey(request));
      }
      return RefuseMethod("GET, HEAD, POST, PUT");
    case Route::Snapshot:
      if (method != http::verb::get) return RefuseMethod("GET");
      return Snapshot(target, request);
    case Route::StreamApi:
    case Route::StreamViewersApi: return Admin(target, request);
    default: break;
  }
  if (!get) return RefuseMethod("GET, HEAD");
  ServePage(target.route, target.name);
}

void HttpSession::ServePage(Route route, const std::string& name) {
  const StreamRegistry& registry = context_.server.registry;
  switch (route) {
    case Route::StreamsApi: {
      nlohmann::json streams =
          nlohmann::json::parse(RenderStreamsJson(LiveFigures(registry)));
      streams["deciding"] = DecidingJson(DecidingFigures(registry));
      return Send(http::status::ok, "application/json", streams.dump(2) + "\n");
    }
    case Route::Metrics:
      return Send(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                  Metrics() + RenderHlsMetrics(context_.hls.Counters()) +
                      RenderDecidingMetric(DecidingFigures(registry).size()));
    case Route::Index:
      return Send(http::status::ok, "text/html; charset=utf-8",
                  RenderDashboard(LiveFigures(registry)));
    case Route::Watch:
    case Route::Asset: {
      const Asset* asset =
          FindAsset(route == Route::Watch ? "watch.html" : name);
      if (asset == nullptr) return Refuse(Refusal::NotFound);
      return Send(
          http::status::ok, ContentTypeFor(asset->name),
          std::string(reinterpret_cast<const char*>(asset->data), asset->size));
    }
    default: return Refuse(Refusal::NotFound);
  }
}

std::string HttpSession::Metrics() {
  StreamRegistry& registry = context_.server.registry;
  return RenderMetrics(context_.server.counters, LiveFigures(registry)) +
         registry.Metrics().Render() +
         RenderRecorderMetrics(context_.operations.recorder) +
         RenderSnapshotMetrics(context_.snapshots);
}

void HttpSession::Snapshot(const Target& target,
                           const http::request<http::buffer_body>& request) {
  if (!context_.viewing.Admits(target.name, connection_->peer,
                               Ticket(request.target()))) {
    return Refuse(Refusal::NotSigned);
  }
  std::shared_ptr<StreamHub> hub = context_.server.registry.Find(target.name);
  if (!hub || !hub->IsLive()) return Refuse(Refusal::NotFound);
  SharedPacket keyFrame = hub->GroupKeyFrame();
  if (!keyFrame) return Refuse(Refusal::Unavailable, "no key frame yet\n");
  std::string ifNoneMatch(request[http::field::if_none_match]);
  auto self = Self<HttpSession>();
  asio::any_io_executor strand = strand_;
  // Made on the cache's thread, answered on this connection's strand.
  context_.snapshots.Get(
      SnapshotCache::Source{PublishKey(hub->Id()), hub->Header(),
                            std::move(keyFrame)},
      target.width,
      [self, strand, ifNoneMatch = std::move(ifNoneMatch)](
          const SnapshotCache::Result& result) {
        asio::post(strand, [self, result, ifNoneMatch] {
          self->SendSnapshot(result, ifNoneMatch);
        });
      });
}

void HttpSession::SendSnapshot(const SnapshotCache::Result& result,
                               const std::string& ifNoneMatch) {
  if (!connection_ || connection_->Closed()) return;
  if (result.status == SnapshotCache::Status::Undecodable) {
    return Refuse(Refusal::Unavailable, "the key frame does not decode\n");
  }
  if (result.status != SnapshotCache::Status::Ok) {
    return Refuse(Refusal::Unavailable,
                  "too many snapshots at once, try again\n");
  }
  // Every answer of a group sends the cache's one copy of the JPEG.
  struct Answer {
    std::shared_ptr<const std::string> jpeg;
    http::response<http::span_body<const char>> response;
  };
  auto answer = std::make_shared<Answer>();
  answer->jpeg = result.jpeg;
  HttpConnection& c = *connection_;
  auto& response = answer->response;
  response.version(c.version);
  const bool unchanged = ifNoneMatch == result.etag;
  response.result(unchanged ? http::status::not_modified : http::status::ok);
  response.set(http::field::server, "livemedia-server");
  response.set(http::field::etag, result.etag);
  response.set(http::field::cache_control, "no-cache");
  if (!unchanged) {
    response.set(http::field::content_type, "image/jpeg");
    response.body() = http::span_body<const char>::value_type(
        answer->jpeg->data(), answer->jpeg->size());
    response.prepare_payload();
  }
  response.keep_alive(c.keepAlive);
  c.stream.expires_after(Millis(context_.server.options.headerTimeoutSeconds));
  auto self = Self<HttpSession>();
  http::async_write(c.stream, response, [self, answer](error_code ec, size_t) {
    self->AfterAnswer(!ec && self->connection_ && self->connection_->keepAlive);
  });
}

void HttpSession::Admin(const Target& target,
                        const http::request<http::buffer_body>& request) {
  const AdminVerdict verdict = JudgeAdminRequest(
      context_.operations.adminToken, target.route, request.method_string(),
      request[http::field::authorization]);
  HttpConnection& c = *connection_;
  const std::string what =
      std::string(request.method_string()) + " /api/streams/" + target.name +
      (target.route == Route::StreamViewersApi ? "/viewers" : "");
  switch (verdict.status) {
    case 401:
      // Never the credential itself: only who asked for what.
      Log("control API: refused " + c.peer + ": " + what +
          ": no or wrong token");
      return Refuse(Refusal::Unauthorized);
    case 405: return RefuseMethod(verdict.allow);
    case 200: break;
    default: return Refuse(Refusal::NotFound);
  }
  std::shared_ptr<StreamHub> hub = context_.server.registry.Find(target.name);
  if (!hub || !hub->IsLive()) return Refuse(Refusal::NotFound);
  switch (verdict.call) {
    case AdminCall::StreamDetails:
      return Send(http::status::ok, "application/json",
                  RenderStreamDetails(hub->Figures(), hub->ViewerDetails(),
                                      std::chrono::steady_clock::now()));
    case AdminCall::EndViewers: {
      const size_t ended = hub->EndViewers();
      Log("[" + target.name + "] control API: " + c.peer +
          " ended the viewers (" + std::to_string(ended) + ")");
      return Send(http::status::ok, "application/json",
                  RenderAdminDone(target.name, verdict.call, ended));
    }
    case AdminCall::EndPublisher: {
      const size_t viewers = hub->Viewers();
      if (!context_.publishing.StopPublish(hub))
        return Refuse(Refusal::NotFound);
      Log("[" + target.name + "] control API: " + c.peer +
          " ended the publisher");
      return Send(http::status::ok, "application/json",
                  RenderAdminDone(target.name, verdict.call, viewers));
    }
    case AdminCall::None: break;
  }
  Refuse(Refusal::NotFound);
}

ViewerSeam::PlayTicket HttpSession::Ticket(std::string_view target) {
  return ViewerSeam::PlayTicket{QueryValue(target, "expires"),
                                QueryValue(target, "token")};
}

void HttpSession::Play(const std::string& name,
                       const ViewerSeam::PlayTicket& ticket) {
  Refusal refusal = Refusal::NotFound;
  std::unique_ptr<LiveViewer> place = context_.viewing.Open(
      name, Protocol::Http, connection_->peer, ticket, refusal);
  if (!place) {
    if (refusal == Refusal::NotFound) {
      return Refuse(refusal,
                    ("no live stream is called " + name + "\n").c_str());
    }
    return Refuse(refusal);
  }
  auto viewer = std::make_shared<HttpViewer>(context_, std::move(connection_),
                                             std::move(place));
  viewer->Start();
  HandedOff();
}

// GET's header without joining: 404 unless the stream is live here (an
// edge does not pull for a HEAD). It asks for the same signed URL as GET.
void HttpSession::HeadOfStream(const std::string& name,
                               const ViewerSeam::PlayTicket& ticket) {
  if (!context_.viewing.Admits(name, connection_->peer, ticket)) {
    return Refuse(Refusal::NotSigned);
  }
  std::shared_ptr<StreamHub> hub = context_.server.registry.Find(name);
  if (!hub || !hub->IsLive()) return Refuse(Refusal::NotFound);
  auto self = Self<HttpSession>();
  writer_.StreamHead(self,
                     [self](bool readNext) { self->AfterAnswer(readNext); });
}

// The header's key wins over the query's: a client that sends both means
// the one it did not have to put in a URL.
std::string HttpSession::PresentedKey(
    const http::request<http::buffer_body>& request) {
  const std::string_view bearer =
      BearerCredential(request[http::field::authorization]);
  if (!bearer.empty()) return std::string(bearer);
  return QueryValue(request.target(), "key");
}

void HttpSession::Publish(const std::string& name, const std::string& key) {
  if (connection_->parser->is_done()) {
    connection_->keepAlive = false;
    return Refuse(Refusal::BadRequest,
                  "a publish needs a body, chunked or with a Content-Length\n");
  }
  connection_->keepAlive = false;
  const std::string_view target = connection_->parser->get().target();
  const size_t question = target.find('?');
  const std::string query(question == std::string_view::npos
                              ? std::string_view()
                              : target.substr(question + 1));
  auto self = Self<HttpSession>();
  asio::any_io_executor strand = strand_;
  context_.publishing.Admit(
      name, PublishSource{Protocol::Http, false, connection_->peer}, key, query,
      [self, strand, name, key](bool admitted, Refusal refusal) {
        // At once without a hook (on this strand), else from the hook's.
        asio::dispatch(strand, [self, name, key, admitted, refusal] {
          if (!self->connection_ || self->connection_->Closed()) return;
          if (!admitted) return self->Refuse(refusal);
          self->ClaimAndPublish(name, key);
        });
      });
}

void HttpSession::ClaimAndPublish(const std::string& name,
                                  const std::string& key) {
  // Until the stream is decided it holds one of its address's places for
  // publishes being decided; the hub's callback holds the place.
  auto pending = std::make_shared<PeerLimits::Slot>(context_.peers.Take(
      PeerLimits::Kind::PendingPublish, AddressOf(connection_->peer)));
  if (!*pending) {
    return Refuse(
        Refusal::TooManyStreams,
        "too many publishes from your address are still being decided "
        "(--max-pending-per-address)\n");
  }
  Refusal refusal = Refusal::Conflict;
  std::optional<Publication> claim = context_.publishing.Claim(
      name, PublishSource{Protocol::Http, false, connection_->peer}, key,
      refusal);
  if (!claim) {
    if (refusal == Refusal::Conflict) {
      return Refuse(refusal,
                    (name + " is being published already; the first publisher "
                            "goes on\n")
                        .c_str());
    }
    return Refuse(refusal);
  }
  claim->hub->WhenDecided([pending](bool) {});
  auto publisher = std::make_shared<HttpPublisher>(
      context_, std::move(connection_), std::move(*claim));
  publisher->Start();
  HandedOff();
}

void HttpSession::Refuse(Refusal refusal, const char* text, const char* allow) {
  auto self = Self<HttpSession>();
  writer_.Refuse(
      refusal, self, [self](bool readNext) { self->AfterAnswer(readNext); },
      text, allow);
}

void HttpSession::RefuseMethod(const char* allow) {
  connection_->keepAlive = false;
  Refuse(Refusal::MethodNotAllowed, nullptr, allow);
}

void HttpSession::Send(http::status status, const char* contentType,
                       std::string body) {
  auto self = Self<HttpSession>();
  writer_.Text(status, contentType, std::move(body), self,
               [self](bool readNext) { self->AfterAnswer(readNext); });
}

void HttpSession::AfterAnswer(bool readNext) {
  if (readNext) return ReadHeader();
  Close();
}

void HttpSession::HandedOff() { Forget(); }

void HttpSession::Close() {
  if (!connection_) return;
  connection_->Close();
  Forget();
}

}  // namespace Server
}  // namespace Halvex
