// HttpSession's HLS answers: what to send comes from AnswerHls (HlsHttp.h);
// this file holds a blocking request on the connection's strand until the
// window changes or its wait runs out, and writes the shared buffers of
// the answer straight to the socket, so that a slow client holds the files
// it asked for and nothing else.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "HttpSession.h"
#include "Routes.h"

namespace Halvex {
namespace Server {
namespace {

// Time to send one answer; a client that takes longer is dropped.
constexpr auto HlsWriteTimeout = std::chrono::seconds(30);

}  // namespace

struct HttpSession::HlsRequest {
  explicit HlsRequest(const asio::any_io_executor& strand) : timer(strand) {}
  std::shared_ptr<HlsWindow> window;
  std::string file;
  std::string query;
  std::string ifNoneMatch;
  HlsTicket ticket;
  std::chrono::steady_clock::time_point started;
  // Each held request has its own number: a change or a timer meant for
  // an earlier one finds the number moved on and does nothing.
  uint64_t wait = 0;
  bool waiting = false;
  asio::steady_timer timer;
  HlsAnswer answer;  // kept alive while its buffers are written
  std::string head;
};

void HttpSession::ServeHls(const std::string& name,
                           const http::request<http::buffer_body>& request) {
  // Every playlist, part and segment asks for the signed URL's token.
  const ViewerSeam::PlayTicket ticket = Ticket(request.target());
  if (!context_.viewing.Admits(name, connection_->peer, ticket))
    return Refuse(Refusal::NotSigned);
  if (!hls_) hls_ = std::make_shared<HlsRequest>(strand_);
  HlsRequest& r = *hls_;
  r.ticket = HlsTicket();
  if (context_.viewing.SignsPlay()) {
    // Checked just now: digits, and hex digits, that need no quoting.
    r.ticket.query = "expires=" + ticket.expires + "&token=" + ticket.token;
    r.ticket.expires = ticket.expires;
    r.ticket.expiresAt = std::strtoll(ticket.expires.c_str(), nullptr, 10);
    r.ticket.now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  }
  const std::string_view target = request.target();
  const size_t question = target.find('?');
  r.file = std::string(HlsFileOf(target));
  r.query = question == std::string_view::npos
                ? std::string()
                : std::string(target.substr(question + 1));
  r.ifNoneMatch = std::string(request[http::field::if_none_match]);
  r.window = context_.hls.Find(name);
  r.started = std::chrono::steady_clock::now();
  const HlsRequestKind kind = ClassifyHlsRequest(r.file, r.query);
  context_.hls.Counters().requests[static_cast<int>(kind)].fetch_add(
      1, std::memory_order_relaxed);
  r.waiting = false;
  AnswerHlsRequest(++r.wait, false);
}

void HttpSession::AnswerHlsRequest(uint64_t wait, bool timedOut) {
  if (!connection_ || connection_->Closed() || !hls_ || hls_->wait != wait)
    return;
  HlsRequest& r = *hls_;
  HlsAnswer answer =
      AnswerHls(r.window, r.file, r.query, r.ifNoneMatch, timedOut, r.ticket);
  if (!answer.wait) {
    r.waiting = false;
    r.timer.cancel();
    return WriteHls(std::move(answer));
  }
  const auto deadline =
      r.started +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(answer.waitSeconds));
  if (std::chrono::steady_clock::now() >= deadline)
    return AnswerHlsRequest(wait, true);
  std::weak_ptr<HttpSession> weak = Self<HttpSession>();
  const asio::any_io_executor strand = strand_;
  if (!r.window->WhenChanged([weak, strand, wait] {
        asio::post(strand, [weak, wait] {
          if (auto self = weak.lock()) self->AnswerHlsRequest(wait, false);
        });
      })) {
    return AnswerHlsRequest(wait, true);  // too many wait already
  }
  if (!r.waiting) {
    r.waiting = true;
    r.timer.expires_at(deadline);
    // The timer's handler is what keeps the session alive while it waits.
    r.timer.async_wait([self = Self<HttpSession>(), wait](error_code ec) {
      if (!ec) self->AnswerHlsRequest(wait, true);
    });
  }
}

void HttpSession::WriteHls(HlsAnswer answer) {
  HlsRequest& r = *hls_;
  r.answer = std::move(answer);
  const HlsAnswer& a = r.answer;
  const size_t size = HlsBodySize(a);
  const char* reason = a.status == 200   ? "OK"
                       : a.status == 304 ? "Not Modified"
                       : a.status == 400 ? "Bad Request"
                                         : "Not Found";
  if (a.status == 400) context_.server.counters.Refuse(Refusal::BadRequest);
  if (a.status == 404) context_.server.counters.Refuse(Refusal::NotFound);
  std::string& head = r.head;
  head = "HTTP/1." + std::to_string(connection_->version % 10) + " " +
         std::to_string(a.status) + " " + reason + "\r\n";
  if (a.status != 304) {
    head += std::string("Content-Type: ") + a.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(size) + "\r\n";
  }
  head += "Cache-Control: " + a.cacheControl + "\r\n";
  if (!a.etag.empty()) head += "ETag: " + a.etag + "\r\n";
  // A page on another origin (a player's test page) may read the stream.
  head += "Access-Control-Allow-Origin: *\r\n";
  head += connection_->keepAlive ? "Connection: keep-alive\r\n\r\n"
                                 : "Connection: close\r\n\r\n";
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(a.media.size() + 2);
  buffers.emplace_back(head.data(), head.size());
  if (a.text) buffers.emplace_back(a.text->data(), a.text->size());
  for (const HlsBytes& bytes : a.media)
    buffers.emplace_back(bytes->data(), bytes->size());
  connection_->stream.expires_after(HlsWriteTimeout);
  auto self = Self<HttpSession>();
  asio::async_write(
      connection_->stream, buffers, [self](error_code ec, size_t written) {
        self->context_.server.counters.bytesOut.fetch_add(
            written, std::memory_order_relaxed);
        self->hls_->answer =
            HlsAnswer();  // the buffers go as soon as they are sent
        if (ec) return self->Close();
        self->AfterAnswer(self->connection_ && self->connection_->keepAlive);
      });
}

}  // namespace Server
}  // namespace Halvex
