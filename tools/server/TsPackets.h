// TsPackets: the MPEG-TS numbers the server's readers and writers share.

#ifndef HALVEX_TOOLS_SERVER_TS_PACKETS_H_
#define HALVEX_TOOLS_SERVER_TS_PACKETS_H_

#include <cstddef>

namespace Halvex {
namespace Server {

constexpr size_t TsPacketSize = 188;
constexpr unsigned char TsSync = 0x47;
constexpr int PatPid = 0x0000;

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_TS_PACKETS_H_
