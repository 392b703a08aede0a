// livemedia-server: publish live MPEG-TS over HTTP, watch it with any
// player, and every late viewer starts at the current group's key frame.
// Option parsing and wiring only; see README.md.

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "AdminToken.h"
#include "HttpServer.h"
#include "Operations.h"
#include "PlaySecret.h"
#include "PublishHook.h"
#include "PublishKeys.h"
#include "PublishSeam.h"
#include "Recorder.h"
#include "RtmpListener.h"
#include "ServerContext.h"
#include "ServerLog.h"
#include "ServerCounters.h"
#include "ServerOptions.h"
#include "SrtServer.h"
#include "StreamRegistry.h"
#include "ToolCommandLine.h"
#include "ViewerSeam.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using Halvex::Server::ServerOptions;

constexpr const char* Program = "livemedia-server";

// "ADDR:PORT" or "[V6ADDR]:PORT".
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The address to listen on may be a host name ("localhost", the machine's
// own name): it is resolved once, here, and an IPv4 address preferred, the
// one a browser and curl try first. A name of anything but letters, digits,
// dots and dashes is not looked up.
bool ResolveListenAddress(std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return true;
  }
  if (host.size() > 253 ||
      host.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
          "0123456789.-") != std::string::npos) {
    return false;
  }
  hints.ai_flags = 0;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const addrinfo* chosen = found;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      chosen = at;
      break;
    }
  }
  char text[NI_MAXHOST];
  const bool named = getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text,
                                 sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
  freeaddrinfo(found);
  if (named) host = text;
  return named;
}

// The first line of `path`, without its line end, so that a passphrase
// need not stand on the command line, where any user's ps shows it.
bool ReadFirstLine(const std::string& path, std::string& line) {
  constexpr size_t MaxLineBytes = 1024;
  std::ifstream file(path);
  if (!file) return false;
  std::getline(file, line);
  if (file.bad() || line.size() > MaxLineBytes) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Viewers and publishers are connections: the default descriptor limit
// (often 1,024) would refuse them long before --max-connections does.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The listener, the edge and the limits.
void AddOptions(CLI::App& app, ServerOptions& options, std::string& http,
                std::string& origin) {
  app.add_option("--http", http,
                 "address (or host name) and port to listen on; 0.0.0.0 serves "
                 "other machines; port 0: any free port")
      ->capture_default_str()
      ->option_text("ADDR:PORT");
  app.add_option("--origin", origin,
                 "run as an edge of this livemedia-server, http://HOST:PORT: a "
                 "stream not published here is pulled from it, once per name")
      ->option_text("URL");
  app.add_option(
         "--edge-linger", options.edgeLingerSeconds,
         "seconds an edge keeps pulling after a stream's last viewer left")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0))
      ->option_text("SECONDS");
  app.add_option("--max-connections", options.maxConnections,
                 "open connections; beyond, 503 (by default fewer if the "
                 "open-file limit leaves less room)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000))
      ->option_text("N");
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
  app.add_option(
         "--max-frame", options.maxFrameBytes,
         "bytes of one access unit (a video frame); above, it is dropped "
         "and counted in livemedia_dropped_packets_total (must be under "
         "--viewer-queue; by default at most a quarter of it)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{4096}, size_t{1} << 30))
      ->option_text("BYTES");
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
  app.add_option("--threads", options.ioThreads, "network threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 64))
      ->option_text("N");
  app.add_flag("--verbose", options.verbose, "show FFmpeg's and libsrt's log");
}

// The SRT listener.
void AddSrtOptions(CLI::App& app, ServerOptions& options, std::string& srt,
                   std::string& passphraseFile) {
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
  auto* passphrase =
      app.add_option(
             "--srt-passphrase", options.srtPassphrase,
             "AES passphrase (10 to 79 characters) every SRT caller must use; "
             "other users see it in ps, so prefer --srt-passphrase-file "
             "(default: "
             "no encryption)")
          ->option_text("PASSPHRASE");
  app.add_option("--srt-passphrase-file", passphraseFile,
                 "read the SRT passphrase from the first line of this file")
      ->excludes(passphrase)
      ->option_text("FILE");
}

// --srt and the passphrase into the options; false after saying why.
bool ParseSrt(const std::string& srt, const std::string& passphraseFile,
              ServerOptions& options) {
  if (srt == "off") {
    options.srtEnabled = false;
  } else if (!ParseHostPort(srt, options.srtAddress, options.srtPort)) {
    std::cerr << "livemedia-server: --srt takes ADDR:PORT or off, not '" << srt
              << "'\n";
    return false;
  }
  if (!passphraseFile.empty() &&
      !ReadFirstLine(passphraseFile, options.srtPassphrase)) {
    std::cerr << "livemedia-server: cannot read a passphrase from '"
              << passphraseFile << "'\n";
    return false;
  }
  if (!options.srtPassphrase.empty() &&
      !Halvex::Server::SrtListener::IsValidPassphrase(options.srtPassphrase)) {
    std::cerr << "livemedia-server: the SRT passphrase must have 10 to 79 "
                 "characters\n";
    return false;
  }
  return true;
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
  app.add_option(
      "--on-publish", options.onPublishUrl,
      "before a publish is accepted, POST {name, protocol, remote, query} "
      "as JSON to this http://HOST:PORT/PATH; a 2xx answer allows it, "
      "anything else or none in time refuses it (403)");
  app.add_option("--on-publish-done", options.onPublishDoneUrl,
                 "POST the same JSON to this URL when a publish ends");
  app.add_option("--hook-timeout", options.hookTimeoutSeconds,
                 "seconds a hook has to answer, connect included")
      ->capture_default_str()
      ->check(CLI::Range(0.05, 60.0));
}

// The publish keys from the options, and the secure default: false after
// saying why (bad usage).
bool MakeAccess(const ServerOptions& options,
                std::unique_ptr<Halvex::Server::PublishKeys>& keys,
                std::optional<Halvex::Server::PlaySecret>& playSecret) {
  using Halvex::Server::PlaySecret;
  std::string error;
  playSecret =
      PlaySecret::Load(options.playSecret, options.playSecretFile,
                       std::getenv(PlaySecret::EnvironmentVariable), error);
  if (error.empty()) {
    keys = Halvex::Server::PublishKeys::Load(options.publishKeys,
                                             options.publishKeysFile, error);
  }
  if (!error.empty()) {
    std::cerr << "livemedia-server: " << error << "\n";
    return false;
  }
  for (const std::string* url :
       {&options.onPublishUrl, &options.onPublishDoneUrl}) {
    Halvex::Server::HookUrl parsed;
    if (!url->empty() && !Halvex::Server::ParseHookUrl(*url, parsed, error)) {
      std::cerr << "livemedia-server: " << error << "\n";
      return false;
    }
  }
  // A hook that decides is as good as keys.
  if (keys || options.openPublish || !options.onPublishUrl.empty()) return true;
  const std::string none;
  for (const std::string* address :
       {&options.httpAddress,
        options.rtmpEnabled ? &options.rtmpAddress : &none,
        options.srtEnabled ? &options.srtAddress : &none}) {
    if (Halvex::Server::ReachOf(*address) ==
        Halvex::Server::AddressReach::Public) {
      std::cerr
          << "livemedia-server: refusing to listen on " << *address
          << " with no publish key: anyone who reaches it could publish any "
             "name; give --publish-key, --publish-keys or --on-publish, or "
             "--open-publish to "
             "run open on purpose\n";
      return false;
    }
  }
  return true;
}

// The operator features from the options; false after saying why (bad usage).
bool MakeOperations(const ServerOptions& options,
                    std::optional<Halvex::Server::AdminToken>& adminToken,
                    std::unique_ptr<Halvex::Server::Recorder>& recorder) {
  using Halvex::Server::AdminToken;
  std::string usage;
  adminToken =
      AdminToken::Load(options.adminToken, options.adminTokenFile,
                       std::getenv(AdminToken::EnvironmentVariable), usage);
  if (usage.empty() && !options.recordDirectory.empty()) {
    Halvex::Server::Recorder::Settings settings;
    settings.directory = options.recordDirectory;
    settings.segmentSeconds = options.recordSegmentSeconds;
    settings.names = options.recordNames;
    settings.queueBytes = options.recordQueueBytes;
    settings.log = [](const std::string& line) { Halvex::Server::Log(line); };
    recorder = Halvex::Server::Recorder::Open(std::move(settings), usage);
  }
  if (usage.empty()) return true;
  std::cerr << "livemedia-server: " << usage << "\n";
  return false;
}

// The RTMP listener.
void AddRtmpOptions(CLI::App& app, ServerOptions& options, std::string& rtmp) {
  app.add_option(
         "--rtmp", rtmp,
         "address and port to take RTMP publishers on, "
         "rtmp://HOST:PORT/live/NAME (port 0: any free port; off: none)")
      ->capture_default_str()
      ->option_text("ADDR:PORT");
  app.add_option(
         "--rtmp-max-message", options.rtmpMaxMessageBytes,
         "bytes of one RTMP message; a publisher that sends a longer one "
         "is closed")
      ->capture_default_str()
      ->check(CLI::Range(size_t{65536}, size_t{0xFFFFFF}));
}

// --origin http://HOST:PORT into the options.
bool ParseOrigin(const std::string& origin, ServerOptions& options) {
  const std::string scheme = "http://";
  std::string rest = origin.compare(0, scheme.size(), scheme) == 0
                         ? origin.substr(scheme.size())
                         : std::string();
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  return !rest.empty() && rest.find('/') == std::string::npos &&
         ParseHostPort(rest, options.originHost, options.originPort) &&
         options.originPort != 0;
}

// Runs the service and the server until a signal stops them; the exit status.
int Serve(const ServerOptions& options, const std::string& origin,
          const Halvex::Server::Operations& operations) {
  Halvex::LiveMediaService service;
  Halvex::Server::StreamRegistry registry(options.maxStreams);
  Halvex::Server::ServerCounters counters;
  if (service.Create() != Halvex::Ok) {
    std::cerr << "livemedia-server: cannot create the media service\n";
    return 1;
  }
  service.SetObserver(&registry);
  if (service.Start() != Halvex::Ok) {
    std::cerr << "livemedia-server: cannot start the media service\n";
    return 1;
  }
  int status = 0;
  {
    Halvex::Server::HttpServer server(options, service, registry, counters,
                                      operations);
    // RTMP and SRT publishers and viewers go through seams of their own, on
    // the same registry, counters and options as HTTP's.
    const Halvex::Server::ServerContext context{service, registry, counters,
                                                options};
    std::optional<Halvex::Server::RtmpListener> rtmp;
    Halvex::Server::PublishSeam srtPublishing(context);
    Halvex::Server::ViewerSeam srtViewing(context, nullptr);
    Halvex::Server::SrtServer srtServer(context, srtPublishing, srtViewing);
    // The access checks are the same on every seam.
    const auto guard = [&server,
                        &operations](Halvex::Server::PublishSeam& seam) {
      seam.SetKeys(operations.publishKeys);
      server.LendHooks(seam);
    };
    guard(srtPublishing);
    srtViewing.SetPlaySecret(operations.playSecret);
    using SrtStart = Halvex::Server::SrtListener::StartResult;
    std::string error;
    const auto listening = server.Listen(error);
    SrtStart srtListening = SrtStart::Listening;
    if (listening != Halvex::Server::HttpServer::ListenResult::Listening) {
      std::cerr << "livemedia-server: " << error << "\n";
      status =
          listening == Halvex::Server::HttpServer::ListenResult::NotAnAddress
              ? 2
              : 1;
    } else if (options.rtmpEnabled) {
      rtmp.emplace(context, operations.recorder);
      guard(rtmp->Publishing());
      const auto rtmpListening = rtmp->Listen(error);
      if (rtmpListening !=
          Halvex::Server::RtmpListener::ListenResult::Listening) {
        std::cerr << "livemedia-server: " << error << "\n";
        status =
            rtmpListening ==
                    Halvex::Server::RtmpListener::ListenResult::NotAnAddress
                ? 2
                : 1;
      }
    }
    if (status == 0 && options.srtEnabled &&
        (srtListening = srtServer.Start(error)) != SrtStart::Listening) {
      std::cerr << "livemedia-server: " << error << "\n";
      status = srtListening == SrtStart::BadUsage ? 2 : 1;
    }
    if (status == 0) {
      std::cout << "livemedia-server: listening on http://" << server.Endpoint()
                << (options.originHost.empty() ? ""
                                               : " (edge of " + origin + ")")
                << std::endl;
      if (rtmp) {
        std::cout << "livemedia-server: listening on rtmp://"
                  << rtmp->Endpoint() << "/live" << std::endl;
        rtmp->Start();
      }
      if (options.srtEnabled) {
        std::cout << "livemedia-server: listening on srt://"
                  << srtServer.Endpoint() << std::endl;
      }
      server.Run();
      if (rtmp) rtmp->Wait();
      srtServer.Stop();
      srtPublishing.StopAll(nullptr);
    }
  }
  service.Stop();
  service.SetObserver(nullptr);
  service.Destroy();
  return status;
}

// Descriptors kept for what is not a connection: the standard streams, the
// listener, the event loop's own, and the files a stream may open.
constexpr size_t ReservedDescriptors = 64;

// --max-connections by default: `wanted`, or fewer if the open-file limit
// would run out first.
size_t ConnectionsTheDescriptorsAllow(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return wanted;
  const rlim_t open = limit.rlim_cur;
  if (open <= ReservedDescriptors + 1) return 1;
  return std::min<size_t>(wanted,
                          static_cast<size_t>(open - ReservedDescriptors));
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string http =
      options.httpAddress + ":" + std::to_string(options.httpPort);
  std::string origin;
  std::string rtmp =
      options.rtmpAddress + ":" + std::to_string(options.rtmpPort);
  std::string srt = options.srtAddress + ":" + std::to_string(options.srtPort);
  std::string srtPassphraseFile;

  CLI::App app{
      "Publishes live MPEG-TS with POST or PUT /live/NAME.ts and serves it "
      "with GET /live/NAME.ts; a late viewer starts at once with the current "
      "group from its key frame."};
  Halvex::Cli::UseHouseStyle(app, Program);
  app.footer(
      "Exit status: 0 after SIGINT or SIGTERM, 1 if it cannot listen, "
      "2 for bad usage.");
  AddOptions(app, options, http, origin);
  AddPublishOptions(app, options);
  AddOperationsOptions(app, options);
  AddAccessOptions(app, options);
  AddRtmpOptions(app, options, rtmp);
  AddSrtOptions(app, options, srt, srtPassphraseFile);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& outcome) {
    return Halvex::Cli::ReportParseOutcome(app, Program, outcome, std::cout,
                                           std::cerr);
  }
  // Left at its default, the frame limit follows a small viewer queue down.
  if (app.count("--max-frame") == 0) {
    options.maxFrameBytes =
        std::min(options.maxFrameBytes, options.viewerQueueBytes / 4);
  }
  if (options.maxFrameBytes >= options.viewerQueueBytes) {
    std::cerr << Halvex::Cli::ErrorText(
        Program,
        "--max-frame must be under --viewer-queue, or one frame cuts every "
        "viewer");
    return 2;
  }
  if (!ParseHostPort(http, options.httpAddress, options.httpPort)) {
    std::cerr << "livemedia-server: --http takes ADDR:PORT, not '" << http
              << "'\n";
    return 2;
  }
  if (!ResolveListenAddress(options.httpAddress)) {
    std::cerr
        << "livemedia-server: --http: '" << options.httpAddress
        << "' is not an IP address or a host name this machine resolves\n";
    return 2;
  }
  if (rtmp == "off") {
    options.rtmpEnabled = false;
  } else if (!ParseHostPort(rtmp, options.rtmpAddress, options.rtmpPort)) {
    std::cerr << "livemedia-server: --rtmp takes ADDR:PORT or off, not '"
              << rtmp << "'\n";
    return 2;
  }
  if (!origin.empty() && !ParseOrigin(origin, options)) {
    std::cerr << "livemedia-server: --origin takes http://HOST:PORT, not '"
              << origin << "'\n";
    return 2;
  }
  if (!ParseSrt(srt, srtPassphraseFile, options)) return 2;
  std::optional<Halvex::Server::AdminToken> adminToken;
  std::unique_ptr<Halvex::Server::Recorder> recorder;
  if (!MakeOperations(options, adminToken, recorder)) return 2;
  std::unique_ptr<Halvex::Server::PublishKeys> publishKeys;
  std::optional<Halvex::Server::PlaySecret> playSecret;
  if (!MakeAccess(options, publishKeys, playSecret)) return 2;
  av_log_set_level(options.verbose ? AV_LOG_INFO : AV_LOG_QUIET);
  RaiseDescriptorLimit();
  if (app.count("--max-connections") == 0) {
    options.maxConnections =
        ConnectionsTheDescriptorsAllow(options.maxConnections);
  }
  return Serve(options, origin,
               Halvex::Server::Operations{
                   recorder.get(), adminToken ? &*adminToken : nullptr,
                   publishKeys.get(), playSecret ? &*playSecret : nullptr});
}
