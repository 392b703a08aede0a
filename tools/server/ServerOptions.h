// ServerOptions: everything the command line sets, with the defaults
// --help shows. Every limit the server enforces is here.
//
// Thread-safety: a plain value, read-only once the server runs.

#ifndef HALVEX_TOOLS_SERVER_SERVER_OPTIONS_H_
#define HALVEX_TOOLS_SERVER_SERVER_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Halvex {
namespace Server {

struct ServerOptions {
  std::string httpAddress = "127.0.0.1";
  uint16_t httpPort = 8080;

  // Edge mode: the origin's host and port; empty host without it.
  std::string originHost;
  uint16_t originPort = 0;
  // An https:// origin, its certificate checked against this CA file (PEM)
  // or, without one, the system's store.
  bool originTls = false;
  std::string originCaFile;
  // How long an edge keeps pulling a stream after its last viewer left.
  double edgeLingerSeconds = 5.0;

  // Request limits.
  size_t maxRequestLineBytes = 2048;   // beyond: 400
  size_t maxHeaderBytes = 8192;        // request line + fields; beyond: 431
  double headerTimeoutSeconds = 10.0;  // to receive a whole request header

  // Connections and viewers.
  size_t maxConnections = 2048;  // beyond: 503 and close
  size_t maxViewers = 1500;      // beyond: 503
  size_t maxStreams = 256;       // beyond: 503 to a publisher
  // What one client address may hold: connections still sending their
  // first request header (slow or silent clients; viewers and publishers
  // are held by the limits above), and publishes still being decided (0:
  // no limit). Beyond: 503.
  size_t maxConnectionsPerAddress = 64;
  size_t maxPendingPublishesPerAddress = 32;
  // A viewer whose unsent bytes would pass this is cut. It must hold a
  // whole group, which is queued at once.
  size_t viewerQueueBytes = 16 * 1024 * 1024;
  // The kernel's send buffer of a viewer's socket (0: the system's
  // autotuning, up to several MB each). Bounded, the viewer queue's bound
  // decides when a viewer is too slow, and a thousand viewers cannot tie up
  // gigabytes of kernel memory.
  size_t viewerSocketBufferBytes = 512 * 1024;
  // How long a viewer may take to receive the rest after its stream ended.
  double viewerDrainSeconds = 10.0;
  // Milliseconds a network thread holds its HTTP viewers' live writes so
  // that each carries more (0: every packet is written as it comes).
  int mergeWritesMs = 0;

  // Publishing.
  size_t publishBufferBytes = 4 * 1024 * 1024;  // body bytes not yet demuxed
  // An access unit above this is dropped and counted; well under
  // viewerQueueBytes, so that one frame never cuts every viewer.
  size_t maxFrameBytes = 4 * 1024 * 1024;
  double publishIdleSeconds = 10.0;  // no body byte for this long: end
  // A publisher that leaves without ending cleanly keeps its viewers this
  // long for a publisher of the same name to continue the stream.
  double reconnectGraceSeconds = 10.0;
  // How long a viewer waits for a stream that is still being decided (a
  // publisher probing, an edge's pull connecting) before it gets 404.
  double decideTimeoutSeconds = 3.0;
  // Body bytes per second a publisher may send; 0 for no limit. Above it,
  // reading slows down (TCP pushes back), nothing is dropped.
  uint64_t maxPublishBytesPerSecond = 50 * 1000 * 1000;

  // SRT callers publish and watch on this UDP address; none without it.
  bool srtEnabled = true;
  std::string srtAddress = "127.0.0.1";
  uint16_t srtPort = 8890;
  int srtLatencyMilliseconds = 120;  // both directions' receiver buffering
  std::string srtPassphrase;         // AES for every caller; empty: none

  // HLS: whole segments in each stream's window (0: no HLS), and the part
  // target in milliseconds.
  size_t hlsSegments = 4;
  int hlsPartMs = 200;

  // For comparison only: new viewers get no group and start at the next
  // live key frame.
  bool noGroup = false;

  // RTMP publishers (--rtmp ADDR:PORT, or off).
  bool rtmpEnabled = true;
  std::string rtmpAddress = "127.0.0.1";
  uint16_t rtmpPort = 1935;
  // Each RTMP network thread, and the ingests of its publishers, on one
  // CPU (--rtmp-pin-cpus).
  bool rtmpPinCpus = false;
  size_t rtmpMaxMessageBytes =
      8 * 1024 * 1024;  // one RTMP message; beyond, close

  // Recording (off without a directory): DIR/NAME/YYYYmmdd-HHMMSS.ts, a
  // new file at a key frame every segment; only names the expression
  // matches (empty: all); the bytes a recording may have queued.
  std::string recordDirectory;
  double recordSegmentSeconds = 600;
  std::string recordNames;
  size_t recordQueueBytes = 16 * 1024 * 1024;

  // The control API's token comes from --admin-token, --admin-token-file
  // or the environment (AdminToken.h); the API is off without one.
  std::string adminToken;
  std::string adminTokenFile;

  // Who may publish (PublishKeys.h): NAME=KEY entries and a file of them.
  // Without any, a listener off loopback needs openPublish.
  std::vector<std::string> publishKeys;
  std::string publishKeysFile;
  bool openPublish = false;
  // Playing needs a signed URL (PlaySecret.h) once a secret comes from
  // --play-secret, --play-secret-file or the environment.
  std::string playSecret;
  std::string playSecretFile;
  // The publish hooks (PublishHook.h): URLs, empty when off, and the time
  // --on-publish has to answer before the publish is refused.
  std::string onPublishUrl;
  std::string onPublishDoneUrl;
  double hookTimeoutSeconds = 2.0;
  // What checks an https:// hook's certificate: this CA file (PEM) or,
  // without one, the system's store.
  std::string hookCaFile;

  // TLS (TlsCredentials.h): HTTPS on its own address (off without one),
  // and the certificate and key every TLS listener serves; SIGHUP reloads
  // them.
  std::string httpsAddress;
  uint16_t httpsPort = 0;
  // RTMPS publishers on their own address (off without one).
  std::string rtmpsAddress;
  uint16_t rtmpsPort = 0;
  std::string tlsCertFile;
  std::string tlsKeyFile;

  int ioThreads = 2;
  bool verbose = false;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_OPTIONS_H_
