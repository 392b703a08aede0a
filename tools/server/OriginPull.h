// OriginPull: an edge's client of its origin for one stream: GET
// /live/NAME.ts, and the body of the answer into the claim's bounded
// queue, read no faster than the ingest takes it. An origin that cannot be
// reached or answers with an error marks the stream's source failed (the
// edge's viewers get 502); a 404 ends the body at once (they get 404).
//
// Thread-safety: Start and Stop may be called from any thread; everything
// else runs on the pull's strand.

#ifndef HALVEX_TOOLS_SERVER_ORIGIN_PULL_H_
#define HALVEX_TOOLS_SERVER_ORIGIN_PULL_H_

#include <chrono>
#include <memory>
#include <string>

#include "HttpConnection.h"

namespace Halvex {
namespace Server {

class OriginPull : public std::enable_shared_from_this<OriginPull> {
 public:
  // The connect to the origin and its answer.
  static constexpr auto OriginTimeout = std::chrono::seconds(10);
  // Body bytes read per read.
  static constexpr size_t BodyReadBytes = 64 * 1024;
  // How long the signed URL of a pull is good for (only its start counts).
  static constexpr int64_t PulledUrlSeconds = 60;

  OriginPull(HttpContext& context, std::shared_ptr<StreamHub> hub,
             std::shared_ptr<ByteQueue> body);

  void Start();
  // Closes the connection and ends the body; the ingest then ends.
  void Stop();

 private:
  void Fail(const std::string& why);
  void StartTls();
  void SendRequest();
  void OnAnswer(error_code ec);
  void Read();

  HttpContext& context_;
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

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_ORIGIN_PULL_H_
