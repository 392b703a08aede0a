// HttpSession's answers that are pages rather than streams: the status
// pages and assets, the stream snapshots, and the control API.

#include "HttpSession.h"

#include <chrono>
#include <utility>

#include "Assets.h"
#include "ControlApi.h"
#include "Dashboard.h"
#include "RecorderMetrics.h"
#include "ServerLog.h"
#include "StatusPages.h"

namespace Halvex {
namespace Server {
namespace {

// Answers the requests that get one bounded response: pages and figures, a stream's JPEG, and the
// control API. Each answer is built from the hubs in the registry at the moment of the request.
// ServePage and Admin finish within their call, through Send or a refusal. Snapshot instead hands
// the key frame to the snapshot cache and returns; the cache's callback posts back to the
// connection's strand, where SendSnapshot must first check that the connection still exists.
std::vector<HubFigures> LiveFigures(const StreamRegistry& registry) {
  std::vector<HubFigures> figures;
  for (const auto& hub : registry.All()) {
    if (hub->IsLive()) figures.push_back(hub->Figures());
  }
  return figures;
}

// A separate pass over the registry from LiveFigures, so the two lists are not one consistent
// view: a hub may change state between them.
std::vector<HubFigures> DecidingFigures(const StreamRegistry& registry) {
  std::vector<HubFigures> figures;
  for (const auto& hub : registry.All()) {
    if (hub->Deciding()) figures.push_back(hub->Figures());
  }
  return figures;
}

// Names one publish in a snapshot's ETag: the stream's id, which a new
// publish of the name does not share.
std::string PublishKey(const StreamId& id) {
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : id.guid.bytes) {
    // High half first, and both halves are written even when zero, so byte 0x0a becomes "0a" and
    // every id byte takes exactly two characters.
    key += digits[byte >> 4];
    key += digits[byte & 15];
  }
  return key;
}

}  // namespace

void HttpSession::ServePage(Route route, const std::string& name) {
  const StreamRegistry& registry = context_.server.registry;
  switch (route) {
    case Route::StreamsApi: {
      // The rendered text is parsed again only to add the "deciding" member beside what the
      // renderer wrote. The renderer must therefore yield valid JSON with an object at the top:
      // parse throws on malformed text.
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
  // Admission comes before the lookup, so a client that is not admitted gets the same refusal
  // whether or not the stream exists.
  if (!context_.viewing.Admits(target.name, connection_->peer,
                               Ticket(request.target()))) {
    return Refuse(Refusal::NotSigned);
  }
  std::shared_ptr<StreamHub> hub = context_.server.registry.Find(target.name);
  if (!hub || !hub->IsLive()) return Refuse(Refusal::NotFound);
  SharedPacket keyFrame = hub->GroupKeyFrame();
  // The stream is live here, so a missing key frame is reported as unavailable rather than not
  // found: a later try may succeed.
  if (!keyFrame) return Refuse(Refusal::Unavailable, "no key frame yet\n");
  // Copied into a string because the answer is made after this call returns, when a view into the
  // request may no longer be valid.
  std::string ifNoneMatch(request[http::field::if_none_match]);
  // Holds the session alive until the cache answers. The strand is copied too, so the callback can
  // post without reading the session from another thread.
  auto self = Self<HttpSession>();
  asio::any_io_executor strand = strand_;
  // Made on the cache's thread, answered on this connection's strand.
  context_.snapshots.Get(
      SnapshotCache::Source{PublishKey(hub->Id()), hub->Header(),
                            std::move(keyFrame)},
      target.width,
      [self, strand, ifNoneMatch = std::move(ifNoneMatch)](
          const SnapshotCache::Result& result) {
        // `result` is captured by value: the reference is only good during the callback, while the
        // posted handler runs later.
        asio::post(strand, [self, result, ifNoneMatch] {
          self->SendSnapshot(result, ifNoneMatch);
        });
      });
}

void HttpSession::SendSnapshot(const SnapshotCache::Result& result,
                               const std::string& ifNoneMatch) {
  // The connection may have closed while the picture was being made; then there is nobody to
  // answer.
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
  // The span body owns no bytes and async_write keeps only a reference to the response. Both
  // therefore live in this shared block, which the write's handler holds until completion.
  auto answer = std::make_shared<Answer>();
  answer->jpeg = result.jpeg;
  HttpConnection& c = *connection_;
  auto& response = answer->response;
  response.version(c.version);
  // Compares the whole header value, so 304 is given only when it is exactly this one tag;
  // anything else gets the full picture.
  const bool unchanged = ifNoneMatch == result.etag;
  response.result(unchanged ? http::status::not_modified : http::status::ok);
  response.set(http::field::server, "livemedia-server");
  response.set(http::field::etag, result.etag);
  // "no-cache" lets a client store the picture but makes it revalidate before reuse, which is what
  // brings the ETag back here.
  response.set(http::field::cache_control, "no-cache");
  // A 304 carries no body, so the type, the bytes and the length are set for a 200 only.
  if (!unchanged) {
    response.set(http::field::content_type, "image/jpeg");
    response.body() = http::span_body<const char>::value_type(
        answer->jpeg->data(), answer->jpeg->size());
    response.prepare_payload();
  }
  // Needs the version set above: a kept HTTP/1.0 connection must say keep-alive, while for
  // HTTP/1.1 it is the default.
  response.keep_alive(c.keepAlive);
  c.stream.expires_after(Millis(context_.server.options.headerTimeoutSeconds));
  auto self = Self<HttpSession>();
  http::async_write(c.stream, response, [self, answer](error_code ec, size_t) {
    // A failed write or a connection gone meanwhile ends the session instead of reading another
    // request.
    self->AfterAnswer(!ec && self->connection_ && self->connection_->keepAlive);
  });
}

void HttpSession::Admin(const Target& target,
                        const http::request<http::buffer_body>& request) {
  // Judged before the registry is consulted, so a caller refused for its token learns nothing
  // about which streams exist.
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
      // The count EndViewers returns goes into both the log line and the reply, so the two agree.
      const size_t ended = hub->EndViewers();
      Log("[" + target.name + "] control API: " + c.peer +
          " ended the viewers (" + std::to_string(ended) + ")");
      return Send(http::status::ok, "application/json",
                  RenderAdminDone(target.name, verdict.call, ended));
    }
    case AdminCall::EndPublisher: {
      // Counted before the stop, since ending the publisher may change the number that the reply
      // reports.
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
  // Reached when an accepted verdict names no call; without it the request would go unanswered.
  Refuse(Refusal::NotFound);
}

}  // namespace Server
}  // namespace Halvex
