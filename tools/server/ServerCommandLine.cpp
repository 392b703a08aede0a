// The option table: every option of livemedia-server, its help text and
// default, grouped as --help shows them. The text of the address options is
// kept as given and parsed after (ServerArguments).

#include "ServerCommandLine.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <CLI/CLI.hpp>

namespace Halvex {
namespace Server {

namespace {

// The listener, the edge and the connection limits.
void AddOptions(CLI::App& app, ServerOptions& options, std::string& http,
                std::string& origin) {
  app.add_option("--http", http,
                 "address (or host name) and port to listen on; 0.0.0.0 serves "
                 "other machines; port 0: any free port")
      ->capture_default_str()
      ->option_text("ADDR:PORT");
  app.add_option("--origin", origin,
                 "run as an edge of this livemedia-server, http://HOST:PORT or "
                 "https://HOST:PORT: a "
                 "stream not published here is pulled from it, once per name")
      ->option_text("URL");
  app.add_option(
         "--edge-linger", options.edgeLingerSeconds,
         "seconds an edge keeps pulling after a stream's last viewer left")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0))
      ->option_text("SECONDS");
  // The lower bound is 1, so 0 is refused here, unlike in the two per-address limits below, where
  // 0 lifts the limit.
  app.add_option("--max-connections", options.maxConnections,
                 "open connections; beyond, 503 (by default fewer if the "
                 "open-file limit leaves less room)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000))
      ->option_text("N");
  // The bounds are spelled size_t so that the check reads the text as the field's own type; a
  // negative number is refused rather than wrapped to a huge one.
  app.add_option(
         "--max-connections-per-address", options.maxConnectionsPerAddress,
         "connections from one client address still sending their first "
         "request header (0: no limit); beyond, 503")
      ->capture_default_str()
      ->check(CLI::Range(size_t{0}, size_t{1000000}))
      ->option_text("N");
  app.add_option("--max-pending-per-address",
                 options.maxPendingPublishesPerAddress,
                 "publishes from one client address still being decided (0: no "
                 "limit); beyond, 503")
      ->capture_default_str()
      ->check(CLI::Range(size_t{0}, size_t{100000}))
      ->option_text("N");
  app.add_option("--max-viewers", options.maxViewers, "viewers; beyond, 503")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000))
      ->option_text("N");
  app.add_option("--max-streams", options.maxStreams,
                 "live streams; beyond, 503")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000))
      ->option_text("N");
}

// A viewer's queue and socket, and the limits of a request.
void AddViewerOptions(CLI::App& app, ServerOptions& options) {
  // The upper bound is 2^34 bytes, 16 GiB, which does not fit in an int, so the shift has to be
  // done in size_t. The range cannot know how large a stream's groups are.
  app.add_option("--viewer-queue", options.viewerQueueBytes,
                 "bytes a viewer may have unsent before it is cut as too slow "
                 "(must hold a whole group)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{4096}, size_t{1} << 34))
      ->option_text("BYTES");
  app.add_option(
         "--viewer-sndbuf", options.viewerSocketBufferBytes,
         "kernel send buffer of a viewer's socket, bytes (0: the system's)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{0}, size_t{1} << 30))
      ->option_text("BYTES");
  app.add_option(
         "--viewer-drain", options.viewerDrainSeconds,
         "seconds a viewer gets to receive the rest once its stream ended")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0))
      ->option_text("SECONDS");
  app.add_option("--merge-writes", options.mergeWritesMs,
                 "milliseconds a network thread holds its HTTP viewers' live "
                 "packets to write them together: fewer system calls, up to "
                 "that much more lag (0 to 500; 0: off)")
      ->capture_default_str()
      ->check(CLI::Range(0, 500))
      ->option_text("MS");
  app.add_option("--max-request-line", options.maxRequestLineBytes,
                 "bytes of a request line; beyond, 400")
      ->capture_default_str()
      ->check(CLI::Range(64, 65536))
      ->option_text("BYTES");
  app.add_option(
         "--max-header", options.maxHeaderBytes,
         "bytes of a request's header, request line included; beyond, 431")
      ->capture_default_str()
      ->check(CLI::Range(256, 1 << 20))
      ->option_text("BYTES");
  app.add_option("--header-timeout", options.headerTimeoutSeconds,
                 "seconds to receive a request header")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0))
      ->option_text("SECONDS");
}

// Publishing, and how the server runs.
void AddPublishOptions(CLI::App& app, ServerOptions& options) {
  app.add_option("--publish-idle", options.publishIdleSeconds,
                 "seconds without a body byte after which a publish (or an "
                 "edge's pull) ends")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0))
      ->option_text("SECONDS");
  app.add_option(
         "--decide-timeout", options.decideTimeoutSeconds,
         "seconds a viewer waits for a stream whose source is still being "
         "decided; then 404")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0))
      ->option_text("SECONDS");
  // Zero is inside the range here, where it turns the grace off; --publish-idle and
  // --decide-timeout start at 0.1 and have no such value.
  app.add_option("--reconnect-grace", options.reconnectGraceSeconds,
                 "seconds a stream whose publisher left without ending cleanly "
                 "keeps its viewers, for a publisher of the same name to "
                 "continue it (0: it ends at once)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0))
      ->option_text("SECONDS");
  app.add_option("--publish-buffer", options.publishBufferBytes,
                 "body bytes received but not yet demuxed, per publish")
      ->capture_default_str()
      ->check(CLI::Range(size_t{65536}, size_t{1} << 30))
      ->option_text("BYTES");
  // The range does not compare this with --viewer-queue: 8388608 here and 4194304 there pass both
  // checks. The defaults in ServerOptions keep the rule, 4 MiB being a quarter of 16 MiB.
  app.add_option(
         "--max-frame", options.maxFrameBytes,
         "bytes of one access unit (a video frame); above, it is dropped "
         "and counted in livemedia_dropped_packets_total (must be under "
         "--viewer-queue; by default at most a quarter of it)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{4096}, size_t{1} << 30))
      ->option_text("BYTES");
  // The only number in the table without a range: whatever fits the uint64_t field is taken. The
  // default is 50000000, counted in decimal megabytes, not MiB.
  app.add_option("--max-publish-rate", options.maxPublishBytesPerSecond,
                 "body bytes per second read from one publisher (0: no limit); "
                 "above, reading slows down")
      ->capture_default_str()
      ->option_text("BYTES");
  app.add_option("--hls-segments", options.hlsSegments,
                 "whole segments in each stream's HLS window (0: no HLS)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{0}, size_t{64}))
      ->option_text("N");
  app.add_option("--hls-part-ms", options.hlsPartMs,
                 "the LL-HLS part target in ms")
      ->capture_default_str()
      ->check(CLI::Range(50, 2000))
      ->option_text("MS");
  app.add_flag("--no-group", options.noGroup,
               "for comparison only: new viewers get no group and start at the "
               "next live key frame");
  // The default captured is what options.ioThreads holds when the table is built: the struct's 2,
  // unless the caller has stored DefaultNetworkThreads() there first. The bound of 64 is repeated
  // in that function's clamp, so the two must change together. A user may ask for 1, although the
  // computed default never goes below 2.
  app.add_option("--threads", options.ioThreads, "network threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 64))
      ->option_text("N");
  app.add_flag("--verbose", options.verbose, "show FFmpeg's and libsrt's log");
}

// The SRT listener.
void AddSrtOptions(CLI::App& app, ServerOptions& options, std::string& srt,
                   std::string& passphraseFile) {
  // The word off is ordinary text to the parse and lands in the same string as an address would,
  // so the two have to be told apart before a port is looked for.
  app.add_option("--srt", srt,
                 "UDP address and port of the SRT listener (port 0: any free "
                 "port), or off")
      ->capture_default_str()
      ->option_text("ADDR:PORT");
  app.add_option("--srt-latency", options.srtLatencyMilliseconds,
                 "milliseconds SRT receivers buffer to recover lost packets, "
                 "at least")
      ->capture_default_str()
      ->check(CLI::Range(0, 10000))
      ->option_text("MILLISECONDS");
  // The pointer is kept for the excludes call below, so this option has to be added first. The
  // length of 10 to 79 characters is not tested by the parse.
  auto* passphrase =
      app.add_option(
             "--srt-passphrase", options.srtPassphrase,
             "AES passphrase (10 to 79 characters) every SRT caller must use; "
             "other users see it in ps, so prefer --srt-passphrase-file "
             "(default: "
             "no encryption)")
          ->option_text("PASSPHRASE");
  // The exclusion works in both directions: giving both options makes the parse fail, whichever
  // comes first, so neither has to win over the other. The string receives the path only; the file
  // is not opened here.
  app.add_option("--srt-passphrase-file", passphraseFile,
                 "read the SRT passphrase from the first line of this file")
      ->excludes(passphrase)
      ->option_text("FILE");
}

// Recording and the control API.
void AddOperationsOptions(CLI::App& app, ServerOptions& options) {
  app.add_option(
      "--record", options.recordDirectory,
      "record every published stream to DIR/NAME/YYYYmmdd-HHMMSS.ts (UTC); "
      "DIR must exist and be writable");
  app.add_option(
         "--record-segment", options.recordSegmentSeconds,
         "seconds of a recording's file; the next starts at a key frame")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 86400.0));
  // The expression is stored as text and not compiled here, so a malformed one gets through the
  // parse.
  app.add_option(
      "--record-names", options.recordNames,
      "record only names this POSIX extended regular expression matches "
      "as a whole (default: every name)");
  app.add_option(
         "--record-queue", options.recordQueueBytes,
         "bytes a recording may have waiting for the disk; beyond, the file "
         "ends and the next starts at a key frame")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1} << 20, size_t{1} << 32));
  // Unlike the SRT passphrase pair, this option and --admin-token-file do not exclude each other:
  // given together, both fields are filled.
  app.add_option(
      "--admin-token", options.adminToken,
      "turn on the control API (DELETE and GET /api/streams/NAME...), "
      "guarded by this bearer token; other users see it in ps, so prefer "
      "--admin-token-file or the environment variable LIVEMEDIA_ADMIN_TOKEN");
  app.add_option(
      "--admin-token-file", options.adminTokenFile,
      "read the control API's token from the first line of this file");
}

// Who may publish.
void AddAccessOptions(CLI::App& app, ServerOptions& options) {
  // The field is a vector, so CLI11 collects the values of every occurrence: --publish-key a=k1
  // --publish-key b=k2 leaves two entries in that order. Each entry is still the whole NAME=KEY
  // text, not yet split.
  app.add_option(
      "--publish-key", options.publishKeys,
      "NAME=KEY: KEY may publish NAME (* for any name), with ?key=KEY or "
      "Authorization: Bearer KEY; repeatable; other users see it in ps, so "
      "prefer --publish-keys");
  app.add_option(
      "--publish-keys", options.publishKeysFile,
      "a file of 'NAME KEY' lines (# comments, * for any name); SIGHUP "
      "reloads it");
  app.add_flag(
      "--open-publish", options.openPublish,
      "let anyone publish any name on a listener off loopback (without "
      "it, such a listener needs publish keys)");
  app.add_option(
      "--play-secret", options.playSecret,
      "playing needs ?expires=UNIX&token=HEX, the token being "
      "HMAC-SHA256(SECRET, 'NAME:UNIX') (sign-url.py makes them); other "
      "users see it in ps, so prefer --play-secret-file or the environment "
      "variable LIVEMEDIA_PLAY_SECRET");
  app.add_option("--play-secret-file", options.playSecretFile,
                 "read the play secret from the first line of this file");
  // The URL is stored unparsed, so its scheme, port and path are not tested here; an empty string
  // means no hook.
  app.add_option(
      "--on-publish", options.onPublishUrl,
      "before a publish is accepted, POST {name, protocol, remote, query} "
      "as JSON to this http:// or https://HOST:PORT/PATH; a 2xx answer "
      "allows it, anything else or none in time refuses it (403 over "
      "HTTP, NetStream.Publish.BadName over RTMP, a closed connection "
      "over SRT)");
  app.add_option("--on-publish-done", options.onPublishDoneUrl,
                 "POST the same JSON to this URL when a publish ends");
  app.add_option("--hook-timeout", options.hookTimeoutSeconds,
                 "seconds a hook has to answer, connect included")
      ->capture_default_str()
      ->check(CLI::Range(0.05, 60.0));
}

// The RTMP listener.
void AddRtmpOptions(CLI::App& app, ServerOptions& options, std::string& rtmp) {
  app.add_option(
         "--rtmp", rtmp,
         "address and port to take RTMP publishers on, "
         "rtmp://HOST:PORT/live/NAME (port 0: any free port; off: none)")
      ->capture_default_str()
      ->option_text("ADDR:PORT");
  // 0xFFFFFF is 16777215, one byte short of 16 MiB, so a limit typed as 16777216 is refused. The
  // default, 8388608, is about half of that.
  app.add_option(
         "--rtmp-max-message", options.rtmpMaxMessageBytes,
         "bytes of one RTMP message; a publisher that sends a longer one "
         "is closed")
      ->capture_default_str()
      ->check(CLI::Range(size_t{65536}, size_t{0xFFFFFF}));
  app.add_flag("--rtmp-pin-cpus", options.rtmpPinCpus,
               "keep each RTMP network thread, and the ingests of its "
               "publishers, on one CPU of those the server may use, in turn "
               "(default: off; other threads keep every CPU)");
}

// TLS: the listeners and their certificate.
void AddTlsOptions(CLI::App& app, ServerOptions& options,
                   CommandLineText& text) {
  // No default is captured, and the text stays empty unless the option is given. The need for a
  // certificate and key is not a CLI11 needs() rule, so the parse accepts --https alone.
  app.add_option("--https", text.https,
                 "address and port to serve everything --http serves over "
                 "TLS 1.2 or later (port 0: any free port; default: none); "
                 "needs --tls-cert and --tls-key")
      ->option_text("ADDR:PORT");
  app.add_option("--rtmps", text.rtmps,
                 "address and port to take RTMP publishers on over TLS, "
                 "rtmps://HOST:PORT/live/NAME, with the same certificate "
                 "(port 0: any free port; default: none); needs the RTMP side "
                 "(--rtmp not off)")
      ->option_text("ADDR:PORT");
  app.add_option("--tls-cert", options.tlsCertFile,
                 "the TLS certificate chain, PEM, server's first; SIGHUP "
                 "reloads it (a bad one is refused and the old one kept)")
      ->option_text("FILE");
  app.add_option("--origin-ca", options.originCaFile,
                 "with an https:// --origin: the CA certificates (PEM) its "
                 "certificate must chain to (default: the system's store)")
      ->option_text("FILE");
  app.add_option("--hook-ca", options.hookCaFile,
                 "with an https:// --on-publish or --on-publish-done: the CA "
                 "certificates (PEM) its certificate must chain to (default: "
                 "the system's store)")
      ->option_text("FILE");
  app.add_option("--tls-key", options.tlsKeyFile,
                 "the private key of --tls-cert, PEM, unencrypted")
      ->option_text("FILE");
}

}  // namespace

CommandLineText::CommandLineText(const ServerOptions& options)
    : http(options.httpAddress + ":" + std::to_string(options.httpPort)),
      rtmp(options.rtmpAddress + ":" + std::to_string(options.rtmpPort)),
      srt(options.srtAddress + ":" + std::to_string(options.srtPort)) {}

// Counts the CPUs in the affinity mask rather than those of the machine, so a process confined by
// taskset or a cpuset gets fewer threads. With 12 allowed CPUs the result is 6; with 1 the half is
// 0 and is raised to 2; with 200 it is 100 and is cut to 64.
int DefaultNetworkThreads() {
  int cores = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Pid 0 means the calling thread, so calling this from a thread already pinned to one CPU would
  // count just that one. The call fails if the kernel's mask is larger than cpu_set_t, and cores
  // then stays 0.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    cores = CPU_COUNT(&allowed);
  // The fallback may itself return 0 when the count is unknown; the clamp below still turns that
  // into 2.
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  // The option's own bound.
  return std::clamp(cores / 2, 2, 64);
}

// Fill in defaults before this call, since the helpers capture them as they add each option. All
// helpers share one CLI::App, and CLI11 throws if an option name is added twice, so a new name
// must be unique across all of them. The order of the calls is the order in which the options are
// registered.
void AddServerOptions(CLI::App& app, ServerOptions& options,
                      CommandLineText& text) {
  AddOptions(app, options, text.http, text.origin);
  AddViewerOptions(app, options);
  AddPublishOptions(app, options);
  AddOperationsOptions(app, options);
  AddAccessOptions(app, options);
  AddRtmpOptions(app, options, text.rtmp);
  AddSrtOptions(app, options, text.srt, text.srtPassphraseFile);
  AddTlsOptions(app, options, text);
}

}  // namespace Server
}  // namespace Halvex
