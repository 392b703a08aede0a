// Protocol: the names the server's seams carry about a source or a viewer:
// which network protocol a connection speaks, and which container format a
// publisher's bytes are in.
//
// The protocol is a label: /api/streams shows it per stream and /metrics
// counts connections, body bytes and refusals by it. Nothing branches on
// it but the label. The container format is what Ingest demuxes.
//
// Thread-safety: plain values and functions.

#ifndef HALVEX_TOOLS_SERVER_PROTOCOL_H_
#define HALVEX_TOOLS_SERVER_PROTOCOL_H_

namespace Halvex {
namespace Server {

enum class Protocol {
  Http,
  Rtmp,
  Srt,
  Count,
};

// The label in /api/streams and /metrics: "http", "rtmp", "srt".
const char* ProtocolName(Protocol protocol);

enum class ContainerFormat {
  MpegTs,  // HTTP and SRT publishers, an edge's pull
  Flv,     // the tags an RTMP publisher sends, as one FLV byte stream
  // MPEG-TS or FLV, whichever libavformat's probe finds (HTTP publishers);
  // no other demuxer is tried on bytes from the network.
  Probed,
};

// libavformat's name of the demuxer for `format`: "mpegts", "flv"; for
// Probed, the list the probe may choose from, "mpegts,flv".
const char* DemuxerName(ContainerFormat format);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PROTOCOL_H_
