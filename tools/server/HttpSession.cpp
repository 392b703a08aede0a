#include "HttpSession.h"

#include <limits>
#include <utility>

#include "HttpPublisher.h"
#include "HttpViewer.h"
#include "PublishKeys.h"
#include "ServerLog.h"

namespace Halvex {
namespace Server {
namespace {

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

}  // namespace

HttpSession::HttpSession(HttpContext& context, tcp::socket socket)
    : HttpRole(context, std::make_unique<HttpConnection>(
                            context.server.counters, std::move(socket))) {}

HttpSession::HttpSession(HttpContext& context, tcp::socket socket,
                         std::string peer)
    : HttpRole(context, std::make_unique<HttpConnection>(
                            context.server.counters, std::move(socket),
                            std::move(peer))) {}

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
