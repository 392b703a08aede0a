// ResponseWriter: every answer an HTTP connection gives that is not a
// stream: a page, a short text, or a refusal. A refusal is counted and
// answered here, from one table (Refusal -> status and text), so that no
// session writes its own error.
//
// After the answer: a keep-alive connection goes on to its next request;
// one whose request body was not read first reads and drops what the
// client still sends (at most LingerBytes, for LingerTime), so that the
// client sees the answer rather than a reset; every other one is
// half-closed. The caller learns which through `then`. The answer to a
// HEAD request is its GET's header alone.
//
// Thread-safety: one connection's strand; the writer belongs to the role
// that owns the connection.

#ifndef HALVEX_TOOLS_SERVER_RESPONSE_WRITER_H_
#define HALVEX_TOOLS_SERVER_RESPONSE_WRITER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "HttpConnection.h"

namespace Halvex {
namespace Server {

// The header of a live stream's 200, chunked from HTTP/1.1 on.
void SetStreamHeader(http::response<http::empty_body>& response);

// The status of a refusal; its text is RefusalText.
http::status RefusalStatus(Refusal refusal);
const char* RefusalText(Refusal refusal);

class ResponseWriter {
 public:
  // How long, and how much, a refused request's unread body is drained.
  static constexpr auto LingerTime = std::chrono::seconds(2);
  static constexpr size_t LingerBytes = 1024 * 1024;

  // `readNext`: the connection is kept alive and the caller reads the next
  // request; otherwise the caller closes it.
  using Then = std::function<void(bool readNext)>;

  ResponseWriter(HttpConnection& connection, const ServerContext& context)
      : connection_(connection), context_(context) {}

  // Counts `refusal` and answers it; `text` replaces the table's, `allow`
  // is the Allow header of a 405. `owner` keeps the caller alive meanwhile.
  void Refuse(Refusal refusal, std::shared_ptr<void> owner, Then then,
              const char* text = nullptr, const char* allow = nullptr);
  void Text(http::status status, const char* contentType, std::string body,
            std::shared_ptr<void> owner, Then then,
            const char* allow = nullptr);
  // The answer to HEAD /live/NAME.ts for a live stream: GET's header.
  void StreamHead(std::shared_ptr<void> owner, Then then);

 private:
  template <class Response>
  void Write(std::shared_ptr<Response> response, std::shared_ptr<void> owner,
             Then then);
  void AfterWrite(error_code ec, bool unreadBody, std::shared_ptr<void> owner,
                  Then then);
  void Linger(std::shared_ptr<void> owner, Then then);
  void LingerRead(std::shared_ptr<void> owner, Then then);

  HttpConnection& connection_;
  const ServerContext& context_;
  std::chrono::steady_clock::time_point lingerUntil_;
  size_t lingered_ = 0;
  unsigned char scratch_[512];
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RESPONSE_WRITER_H_
