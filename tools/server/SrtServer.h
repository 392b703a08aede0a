// SrtServer: the server's SRT side: the listener, what it lets in, and the
// publisher and viewer sessions it gives the callers it accepts.
//
// A caller is refused in its handshake, with the code of its reason, for a
// stream id that is malformed or asks for what is not served (1400, 1403),
// a NAME published already (1409), a watch of a NAME that is not live
// (1404), and at the server's limits of connections, streams or viewers
// (1503). Each refusal counts in /metrics as the HTTP one it matches, under
// the protocol "srt". An accepted publisher claims its NAME through the
// publish seam and feeds MPEG-TS to the same ingest as HTTP; an accepted
// viewer takes its place through the viewer seam. The handshake's checks
// only spare callers a pointless connection: the seams decide, and a
// caller that lost a race for its NAME meanwhile is closed. With
// --on-publish, a publisher is accepted and then waits for the back end's
// answer before any of its media is taken (SrtPublishGate.h).
//
// Thread-safety: Start and Stop on one thread; see SrtListener.h for the
// rest. The seams and the context outlive the server.

#ifndef HALVEX_TOOLS_SERVER_SRT_SERVER_H_
#define HALVEX_TOOLS_SERVER_SRT_SERVER_H_

#include <memory>
#include <string>

#include "PublishSeam.h"
#include "ServerContext.h"
#include "SrtListener.h"
#include "ViewerSeam.h"

namespace Halvex {
namespace Server {

class SrtServer final : public SrtListener::Handler {
 public:
  // The smallest send buffer libsrt gets, whatever --viewer-sndbuf says.
  static constexpr size_t MinSendBufferBytes = 64 * 1024;

  SrtServer(ServerContext context, PublishSeam& publishing,
            ViewerSeam& viewing);
  ~SrtServer() override;

  // Listens on --srt; see SrtListener::Start.
  SrtListener::StartResult Start(std::string& error);
  std::string Endpoint() const;
  // Closes every SRT connection. Their ingests end through the seam.
  void Stop();

  SrtRefusal Admit(const SrtStreamId& request,
                   const std::string& peer) override;
  std::unique_ptr<SrtSession> Open(SrtConnection& connection,
                                   const SrtStreamId& request) override;

 private:
  SrtRefusal Refuse(Refusal reason, SrtRefusal answer);
  // The publisher or viewer session, once every check has let it in.
  std::unique_ptr<SrtSession> Serve(SrtConnection& connection,
                                    const SrtStreamId& request);

  ServerContext context_;
  PublishSeam& publishing_;
  ViewerSeam& viewing_;
  std::unique_ptr<SrtListener> listener_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SRT_SERVER_H_
