/*
 * Posts one JSON event per call over HTTP/1.1 and reports the answer's status through a callback.
 * HookClient::Call counts the call as in flight and starts a HookCall, which resolves, connects,
 * writes and reads a header as a chain of handlers on its strand. Each pending handler holds a
 * shared pointer to the HookCall, and nothing else keeps it alive. Finish ends the chain, and its
 * callback lowers the count and, at zero, runs what WhenIdle stored.
 */
#include "HookClient.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ServerLog.h"
#include "TlsClient.h"

namespace Halvex {
namespace Server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

class HookCall : public std::enable_shared_from_this<HookCall> {
 public:
  HookCall(asio::io_context& ioc, const HookUrl& url, std::string what,
           std::shared_ptr<asio::ssl::context> tls,
           std::function<void(unsigned)> done)
      : ioc_(ioc),
        tls_(std::move(tls)),
        strand_(asio::make_strand(ioc)),
        resolver_(strand_),
        stream_(strand_),
        deadline_(strand_),
        url_(url),
        what_(std::move(what)),
        done_(std::move(done)) {}

  void Start(const std::string& body, double timeoutSeconds) {
    request_.method(http::verb::post);
    request_.target(url_.target);
    request_.version(11);
    request_.set(http::field::host,
                 url_.host + ":" + std::to_string(url_.port));
    request_.set(http::field::user_agent, "livemedia-server");
    request_.set(http::field::content_type, "application/json");
    request_.keep_alive(false);
    request_.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    request_.prepare_payload();
    parser_.header_limit(static_cast<uint32_t>(MaxHookHeaderBytes));
    // The body is never read, so its announced size does not matter.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = shared_from_this();
    // Start runs on the caller's thread; from here on the timer, resolver and stream are touched
    // on the strand only.
    asio::post(strand_, [self, timeoutSeconds] {
      self->deadline_.expires_after(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(timeoutSeconds)));
      self->deadline_.async_wait([self](error_code ec) {
        if (!ec) self->Finish(0, "no answer in time");
      });
      if (self->url_.tls) return self->ConnectTls(timeoutSeconds);
      self->resolver_.async_resolve(
          self->url_.host, std::to_string(self->url_.port),
          [self](error_code ec, const tcp::resolver::results_type& results) {
            if (ec) return self->Finish(0, "cannot resolve: " + ec.message());
            self->stream_.async_connect(results, [self](error_code failed,
                                                        const tcp::endpoint&) {
              if (failed)
                return self->Finish(0, "cannot connect: " + failed.message());
              self->Send();
            });
          });
    });
  }

 private:
  // Through a TLS client whose plain end becomes this call's socket.
  void ConnectTls(double timeoutSeconds) {
    auto self = shared_from_this();
    DialTls(
        ioc_, tls_, url_.host, url_.port,
        std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000)),
        [self](int plain, const std::string& why) {
          // Whatever thread the dial answers on, the stream and finished_ belong to the strand.
          asio::post(self->strand_, [self, plain, why] {
            if (plain < 0) return self->Finish(0, why);
            error_code ec;
            self->stream_.socket().assign(tcp::v4(), plain, ec);
            // A failed assign leaves the descriptor without an owner, so it is closed by hand;
            // after a successful one the stream closes it.
            if (ec) {
              ::close(plain);
              return self->Finish(0, "cannot connect: " + ec.message());
            }
            // The deadline may have passed during the dial. The socket just assigned then closes
            // when the last handler lets go of this call.
            if (self->finished_) return;
            self->Send();
          });
        });
  }

  void Send() {
    auto self = shared_from_this();
    http::async_write(stream_, request_, [self](error_code ec, size_t) {
      if (ec) return self->Finish(0, "cannot send: " + ec.message());
      http::async_read_header(
          self->stream_, self->buffer_, self->parser_,
          [self](error_code failed, size_t) {
            if (failed) {
              return self->Finish(0, "no answer: " + failed.message());
            }
            // Any status counts as an answer here, a 500 as much as a 200; 0 is kept for calls
            // that got none.
            self->Finish(self->parser_.get().result_int(), "");
          });
    });
  }

  // Once: the deadline and the answer race, and the loser finds it done.
  void Finish(unsigned status, const std::string& why) {
    if (finished_) return;
    finished_ = true;
    // The cancelled wait completes with an error, skips Finish and drops its hold on this call,
    // which would otherwise live on until the timeout.
    deadline_.cancel();
    resolver_.cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    if (status == 0)
      Log(what_ + " hook " + url_.host + ":" + std::to_string(url_.port) +
          ": " + why);
    // Moved to a local so that what the callback captured is released on return, even if cancelled
    // handlers still hold this call.
    auto done = std::move(done_);
    done(status);
  }

  asio::io_context& ioc_;
  const std::shared_ptr<asio::ssl::context> tls_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  asio::steady_timer deadline_;
  // A copy, since the call may outlive the client that made it.
  const HookUrl url_;
  const std::string what_;
  std::function<void(unsigned)> done_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_{MaxHookHeaderBytes};
  http::response_parser<http::empty_body> parser_;
  bool finished_ = false;
};

}  // namespace

HookClient::HookClient(asio::io_context& ioc, HookUrl url,
                       double timeoutSeconds, std::string what,
                       std::shared_ptr<asio::ssl::context> tls)
    : ioc_(ioc),
      url_(std::move(url)),
      timeoutSeconds_(timeoutSeconds),
      what_(std::move(what)),
      tls_(std::move(tls)) {}

void HookClient::Call(const HookEvent& event,
                      std::function<void(unsigned)> done) {
  {
    std::lock_guard<std::mutex> hold(flights_->lock);
    ++flights_->calls;
  }
  auto landed = [flights = flights_, done = std::move(done)](unsigned status) {
    // Runs before the count drops: if `done` makes another Call, the count goes from 1 to 2 and
    // back to 1, so the idle callbacks keep waiting for the new one.
    if (done) done(status);
    std::vector<std::function<void()>> idle;
    {
      std::lock_guard<std::mutex> hold(flights->lock);
      // Taken under the lock but run after it is released, since a callback may call WhenIdle or
      // Call, which lock the same mutex.
      if (--flights->calls == 0) idle.swap(flights->idle);
    }
    for (auto& then : idle) then();
  };
  auto call =
      std::make_shared<HookCall>(ioc_, url_, what_, tls_, std::move(landed));
  call->Start(HookBody(event), timeoutSeconds_);
}

void HookClient::WhenIdle(std::function<void()> idle) {
  {
    std::lock_guard<std::mutex> hold(flights_->lock);
    // The check and the push share one lock; otherwise the last call could land between them and
    // leave `idle` stored with nothing to run it.
    if (flights_->calls != 0) {
      flights_->idle.push_back(std::move(idle));
      return;
    }
  }
  idle();
}

}  // namespace Server
}  // namespace Halvex
