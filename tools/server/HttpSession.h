// HttpSession: one accepted HTTP connection while it is a request reader.
// It reads each request's header within --header-timeout and checks it
// against the request limits, routes it, answers the small requests itself
// (the status pages, the assets, every refusal; HEAD as GET without the
// body) and keeps the connection alive between requests without a body.
// It refuses with 400 a request a proxy could frame otherwise (no Host or
// two, a Transfer-Encoding that is not exactly chunked); it takes an
// absolute-form target (http://HOST/PATH) as its path. A request for a live
// stream turns it into another role: GET hands the connection to an HttpViewer,
// POST and PUT to an HttpPublisher, and this session is done.
//
// Thread-safety: everything runs on the connection's strand; Start,
// RefuseOverLimit and Stop may be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_HTTP_SESSION_H_
#define HALVEX_TOOLS_SERVER_HTTP_SESSION_H_

#include <memory>
#include <string>
#include <vector>

#include "HlsHttp.h"
#include "HttpRole.h"
#include "Routes.h"
#include "ViewerSeam.h"

namespace Halvex {
namespace Server {

class HttpSession final : public HttpRole {
 public:
  HttpSession(HttpContext& context, tcp::socket socket);
  // `peer`: the client's "ADDR:PORT", for a socket that is not its own.
  HttpSession(HttpContext& context, tcp::socket socket, std::string peer);

  // Registers with the connection set and reads the first request.
  void Start(PeerLimits::Slot slot);
  // Registers, answers 503 and closes: the server is at --max-connections.
  void RefuseOverLimit(const char* text = nullptr);

 private:
  void ReadHeader();
  void OnHeader(error_code ec);
  bool RefuseUnreadable(error_code ec);
  void RouteRequest(const http::request<http::buffer_body>& request);
  void ServePage(Route route, const std::string& name);
  std::string Metrics();
  void Snapshot(const Target& target,
                const http::request<http::buffer_body>& request);
  void SendSnapshot(const SnapshotCache::Result& result,
                    const std::string& ifNoneMatch);
  void Admin(const Target& target,
             const http::request<http::buffer_body>& request);
  static ViewerSeam::PlayTicket Ticket(std::string_view target);
  void Play(const std::string& name, const ViewerSeam::PlayTicket& ticket);
  void HeadOfStream(const std::string& name,
                    const ViewerSeam::PlayTicket& ticket);
  static std::string PresentedKey(
      const http::request<http::buffer_body>& request);
  void Publish(const std::string& name, const std::string& key);
  void ClaimAndPublish(const std::string& name, const std::string& key);
  // HLS (HttpHls.cpp): the answer, held while a blocking request waits.
  void ServeHls(const std::string& name,
                const http::request<http::buffer_body>& request);
  void AnswerHlsRequest(uint64_t wait, bool timedOut);
  void WriteHls(HlsAnswer answer);
  void Refuse(Refusal refusal, const char* text = nullptr,
              const char* allow = nullptr);
  void RefuseMethod(const char* allow);
  void Send(http::status status, const char* contentType, std::string body);
  void AfterAnswer(bool readNext);
  // The connection now belongs to another role.
  void HandedOff();
  void Close() override;

  struct HlsRequest;
  std::shared_ptr<HlsRequest> hls_;  // the HLS request being answered
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_SESSION_H_
