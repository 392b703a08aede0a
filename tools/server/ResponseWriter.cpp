/*
 * Builds the short answers of an HTTP connection and decides what becomes of the connection after
 * them. Refuse counts and logs a refusal and passes it on to Text; Text and StreamHead each build
 * a response and hand it to Write, whose completion runs AfterWrite. That ends in the caller's
 * callback, at once or after Linger has drained an unread body. The connection's keepAlive flag
 * steers this path, so it has to be settled before the header is built from it.
 */
#include "ResponseWriter.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {
namespace {

struct RefusalAnswer {
  Refusal refusal;
  http::status status;
  const char* text;
};

// Every refusal's answer; a refusal of another protocol counts the same
// and answers in its own words.
constexpr RefusalAnswer Answers[] = {
    {Refusal::BadRequest, http::status::bad_request, "bad request"},
    {Refusal::NotFound, http::status::not_found, "not found"},
    {Refusal::MethodNotAllowed, http::status::method_not_allowed,
     "method not allowed"},
    {Refusal::Conflict, http::status::conflict, "the stream is live already"},
    {Refusal::HeadersTooLarge, http::status::request_header_fields_too_large,
     "request header too large"},
    {Refusal::TooManyViewers, http::status::service_unavailable,
     "server at its limit"},
    {Refusal::TooManyStreams, http::status::service_unavailable,
     "server at its limit"},
    {Refusal::TooManyConnections, http::status::service_unavailable,
     "server at its limit"},
    {Refusal::Unavailable, http::status::service_unavailable,
     "server at its limit"},
    {Refusal::BadGateway, http::status::bad_gateway, "the origin failed"},
    {Refusal::Unauthorized, http::status::unauthorized,
     "the control API needs its token"},
    {Refusal::NoPublishKey, http::status::unauthorized,
     "a publish needs a key for its name"},
    {Refusal::NotSigned, http::status::forbidden, "playing needs a signed URL"},
    {Refusal::HookRefused, http::status::forbidden,
     "the publish was not allowed"},
};

// A refusal without a row of its own gets the first row, the 400, so that row has to stay first.
const RefusalAnswer& AnswerFor(Refusal refusal) {
  for (const RefusalAnswer& answer : Answers) {
    if (answer.refusal == refusal) return answer;
  }
  return Answers[0];
}

// Refusals are logged, but a client that makes thousands a second must not
// fill the log: at most this many lines a second, and then one line that
// says how many were left out.
constexpr uint64_t RefusalLinesPerSecond = 20;

// Counts lines per second of the steady clock, in atomics shared by all callers. With 50 refusals
// in one second, 20 are logged and 30 are skipped; the first refusal of a later second logs "30
// more refusals not logged" and then itself. Until such a refusal comes, the skipped count stays
// unreported.
void LogRefusal(const std::string& line) {
  static std::atomic<int64_t> second{0};
  static std::atomic<uint64_t> inSecond{0};
  static std::atomic<uint64_t> skipped{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t seen = second.load();
  // Threads that meet at a new second race here, and the exchange lets one of them through, so the
  // old second's skipped total is reported once.
  if (seen != now && second.compare_exchange_strong(seen, now)) {
    inSecond.store(0);
    const uint64_t left = skipped.exchange(0);
    if (left > 0) Log(std::to_string(left) + " more refusals not logged");
  }
  if (inSecond.fetch_add(1) < RefusalLinesPerSecond) {
    Log(line);
  } else {
    skipped.fetch_add(1);
  }
}

}  // namespace

void SetStreamHeader(http::response<http::empty_body>& response) {
  response.result(http::status::ok);
  response.set(http::field::server, "livemedia-server");
  response.set(http::field::content_type, "video/mp2t");
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::access_control_allow_origin, "*");
  response.keep_alive(false);
  // Version 11 is HTTP/1.1. An HTTP/1.0 client does not know chunks; for it the end of the
  // connection marks the end of the stream. The caller must have set the version before this call.
  if (response.version() >= 11) response.chunked(true);
}

http::status RefusalStatus(Refusal refusal) {
  return AnswerFor(refusal).status;
}
const char* RefusalText(Refusal refusal) { return AnswerFor(refusal).text; }

void ResponseWriter::Refuse(Refusal refusal, std::shared_ptr<void> owner,
                            Then then, const char* text, const char* allow) {
  context_.counters.Refuse(refusal, Protocol::Http);
  // Who was refused, what they asked, and why: the answer's first line.
  std::string reason =
      text != nullptr ? std::string(text) : std::string(RefusalText(refusal));
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  std::string asked;
  if (connection_.parser && !connection_.parser->get().target().empty()) {
    const auto& request = connection_.parser->get();
    // Never the query: it may carry a publish key or a play token.
    const std::string_view target = request.target();
    const size_t question = target.find('?');
    // Without a '?', question is npos, the largest size_t, so min picks 200 and substr stops at
    // the target's end. GET /live/a.ts?key=x is logged as "GET /live/a.ts?...".
    asked = " " + std::string(request.method_string()) + " " +
            std::string(target.substr(0, std::min<size_t>(question, 200))) +
            (question != std::string_view::npos ? "?..." : "");
  }
  LogRefusal(connection_.peer + asked + ": " +
             std::to_string(static_cast<unsigned>(RefusalStatus(refusal))) +
             " " + reason);
  // A request whose body was not read ends its connection.
  if (!connection_.parser || !connection_.parser->is_done())
    connection_.keepAlive = false;
  // Comes after keepAlive is settled, because Text copies that flag into the header. The table's
  // text gets a newline here; the caller's own is sent as given.
  Text(RefusalStatus(refusal), "text/plain; charset=utf-8",
       text != nullptr ? std::string(text)
                       : std::string(RefusalText(refusal)) + "\n",
       std::move(owner), std::move(then), allow);
}

void ResponseWriter::Text(http::status status, const char* contentType,
                          std::string body, std::shared_ptr<void> owner,
                          Then then, const char* allow) {
  auto response = std::make_shared<http::response<http::string_body>>(
      status, connection_.version);
  response->set(http::field::server, "livemedia-server");
  response->set(http::field::content_type, contentType);
  response->set(http::field::cache_control, "no-store");
  if (allow != nullptr) response->set(http::field::allow, allow);
  if (status == http::status::unauthorized)
    response->set(http::field::www_authenticate, "Bearer");
  response->body() = std::move(body);
  response->keep_alive(connection_.keepAlive);
  // Derives Content-Length from the body, so the body has to be in place first.
  response->prepare_payload();
  Write(std::move(response), std::move(owner), std::move(then));
}

void ResponseWriter::StreamHead(std::shared_ptr<void> owner, Then then) {
  auto response = std::make_shared<http::response<http::empty_body>>(
      http::status::ok, connection_.version);
  SetStreamHeader(*response);
  // The header just built tells the client that the connection closes; clearing the flag keeps
  // AfterWrite from asking for another request.
  connection_.keepAlive = false;
  Write(std::move(response), std::move(owner), std::move(then));
}

template <class Response>
void ResponseWriter::Write(std::shared_ptr<Response> response,
                           std::shared_ptr<void> owner, Then then) {
  const bool unreadBody = connection_.parser && !connection_.parser->is_done();
  // One deadline for the whole answer: a client that takes it too slowly makes the write fail, and
  // the caller's callback gets false.
  connection_.stream.expires_after(
      Millis(context_.options.headerTimeoutSeconds));
  using Serializer = http::response_serializer<typename Response::body_type>;
  auto serializer = std::make_shared<Serializer>(*response);
  // The serializer refers to the response, and the pending write to the serializer, so the handler
  // holds both until the write is over. It uses this writer too, which therefore has to live as
  // long as owner does.
  auto done = [this, owner, then = std::move(then), response, serializer,
               unreadBody](error_code ec, size_t) {
    AfterWrite(ec, unreadBody, owner, then);
  };
  // HEAD: GET's header, Content-Length included, and no body.
  if (connection_.head) {
    http::async_write_header(connection_.stream, *serializer, std::move(done));
  } else {
    http::async_write(connection_.stream, *serializer, std::move(done));
  }
}

// Runs once per answer. keepAlive is looked at before unreadBody, so a body is drained only on a
// connection that is ending; Refuse clears the flag for that case.
void ResponseWriter::AfterWrite(error_code ec, bool unreadBody,
                                std::shared_ptr<void> owner, Then then) {
  if (ec || connection_.Closed()) return then(false);
  if (connection_.keepAlive) return then(true);
  if (unreadBody) return Linger(std::move(owner), std::move(then));
  error_code ignored;
  connection_.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  then(false);
}

// Ends the sending side first, so that the client sees where the answer stops, and only then reads
// on. Closing a socket with received bytes still unread makes TCP send a reset, which can discard
// an answer the client has not read yet.
void ResponseWriter::Linger(std::shared_ptr<void> owner, Then then) {
  error_code ignored;
  connection_.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once for the whole drain, so a client that trickles bytes does not extend it.
  lingerUntil_ = std::chrono::steady_clock::now() + LingerTime;
  LingerRead(std::move(owner), std::move(then));
}

// The limits are checked before each read of up to 512 bytes, so the total can pass LingerBytes by
// at most 511: at 1048575 one more read is still started.
void ResponseWriter::LingerRead(std::shared_ptr<void> owner, Then then) {
  if (connection_.Closed() ||
      std::chrono::steady_clock::now() >= lingerUntil_ ||
      lingered_ >= LingerBytes) {
    return then(false);
  }
  // Replaces the deadline left from the write; if the client stays silent, the read ends with an
  // error at this time.
  connection_.stream.expires_at(lingerUntil_);
  connection_.stream.async_read_some(
      asio::buffer(scratch_), [this, owner, then](error_code ec, size_t n) {
        lingered_ += n;
        if (ec) return then(false);
        LingerRead(owner, then);
      });
}

}  // namespace Server
}  // namespace Halvex
