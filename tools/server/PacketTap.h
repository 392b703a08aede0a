// PacketTap: something besides the viewers that sees a stream's packets as
// the hub forwards them: a recording, a meter. It is not a viewer: it has
// no join, is not counted, and never holds an edge's pull open.
//
// Thread-safety: Live and End come from the service's worker with the
// service lock and the hub's lock held, so neither may block or call back
// into the hub or the service; they only take a short lock of their own.

#ifndef HALVEX_TOOLS_SERVER_PACKET_TAP_H_
#define HALVEX_TOOLS_SERVER_PACKET_TAP_H_

#include "ServerPacket.h"

namespace Halvex {
namespace Server {

class PacketTap {
 public:
  virtual ~PacketTap() = default;
  // A packet of the stream, video or audio, in the order viewers get them.
  virtual void Live(const SharedPacket& packet) = 0;
  // The stream ended; nothing more comes.
  virtual void End() = 0;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PACKET_TAP_H_
