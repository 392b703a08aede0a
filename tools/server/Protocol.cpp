/*
 * Maps the protocol and container enums to fixed strings, with a fallback after each switch for
 * values that have no name of their own.
 */
#include "Protocol.h"

namespace Halvex {
namespace Server {

const char* ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::Http: return "http";
    case Protocol::Rtmp: return "rtmp";
    case Protocol::Srt: return "srt";
    // Count is the number of protocols, not one of them, so it gets "other".
    case Protocol::Count: break;
  }
  return "other";
}

const char* DemuxerName(ContainerFormat format) {
  switch (format) {
    case ContainerFormat::MpegTs: return "mpegts";
    case ContainerFormat::Flv: return "flv";
    case ContainerFormat::Probed: return "mpegts,flv";
  }
  return "mpegts";
}

}  // namespace Server
}  // namespace Halvex
