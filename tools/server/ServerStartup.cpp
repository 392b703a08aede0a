// Start-up: the access checks, the operator features and the descriptor
// limit from the options, then the service and every listener, run until a
// signal stops them.

#include "ServerStartup.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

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
#include "SrtServer.h"
#include "TlsClient.h"
#include "TlsCredentials.h"
#include "StreamRegistry.h"
#include "ViewerSeam.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Halvex {
namespace Server {

namespace {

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

// The publish keys from the options, and the secure default: false after
// saying why (bad usage).
bool MakeAccess(const ServerOptions& options,
                std::unique_ptr<PublishKeys>& keys,
                std::optional<PlaySecret>& playSecret) {
  std::string error;
  playSecret =
      PlaySecret::Load(options.playSecret, options.playSecretFile,
                       std::getenv(PlaySecret::EnvironmentVariable), error);
  if (error.empty()) {
    keys =
        PublishKeys::Load(options.publishKeys, options.publishKeysFile, error);
  }
  if (!error.empty()) {
    std::cerr << "livemedia-server: " << error << "\n";
    return false;
  }
  for (const std::string* url :
       {&options.onPublishUrl, &options.onPublishDoneUrl}) {
    HookUrl parsed;
    if (!url->empty() && !ParseHookUrl(*url, parsed, error)) {
      std::cerr << "livemedia-server: " << error << "\n";
      return false;
    }
  }
  // A hook that decides is as good as keys.
  if (keys || options.openPublish || !options.onPublishUrl.empty()) return true;
  const std::string none;
  for (const std::string* address :
       {&options.httpAddress,
        options.httpsAddress.empty() ? &none : &options.httpsAddress,
        options.rtmpsAddress.empty() ? &none : &options.rtmpsAddress,
        options.rtmpEnabled ? &options.rtmpAddress : &none,
        options.srtEnabled ? &options.srtAddress : &none}) {
    if (ReachOf(*address) == AddressReach::Public) {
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
                    std::optional<AdminToken>& adminToken,
                    std::unique_ptr<Recorder>& recorder) {
  std::string usage;
  adminToken =
      AdminToken::Load(options.adminToken, options.adminTokenFile,
                       std::getenv(AdminToken::EnvironmentVariable), usage);
  if (usage.empty() && !options.recordDirectory.empty()) {
    Recorder::Settings settings;
    settings.directory = options.recordDirectory;
    settings.segmentSeconds = options.recordSegmentSeconds;
    settings.names = options.recordNames;
    settings.queueBytes = options.recordQueueBytes;
    settings.log = [](const std::string& line) { Log(line); };
    recorder = Recorder::Open(std::move(settings), usage);
  }
  if (usage.empty()) return true;
  std::cerr << "livemedia-server: " << usage << "\n";
  return false;
}

// What the TLS clients check peers with.
struct TlsClients {
  std::shared_ptr<boost::asio::ssl::context> origin;
  std::shared_ptr<boost::asio::ssl::context> hooks;
};

// The server's certificate and the clients' CA stores, each only where an
// option asks for it; false after saying why (bad usage).
bool MakeTls(const ServerOptions& options, std::unique_ptr<TlsCredentials>& tls,
             TlsClients& clients) {
  std::string error;
  if (options.originTls) {
    clients.origin = MakeClientContext(options.originCaFile, error);
    if (!clients.origin) error = "--origin-ca: " + error;
  }
  const bool hooksTls = options.onPublishUrl.rfind("https://", 0) == 0 ||
                        options.onPublishDoneUrl.rfind("https://", 0) == 0;
  if (error.empty() && hooksTls) {
    clients.hooks = MakeClientContext(options.hookCaFile, error);
    if (!clients.hooks) error = "--hook-ca: " + error;
  }
  if (error.empty() && !options.tlsCertFile.empty()) {
    tls = TlsCredentials::Load(options.tlsCertFile, options.tlsKeyFile, error);
  }
  if (error.empty()) return true;
  std::cerr << "livemedia-server: " << error << "\n";
  return false;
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

// The access checks are the same on every seam, and every seam's publishes
// end, their ends told, before the server's threads stop.
void Guard(PublishSeam& seam, HttpServer& server,
           const Operations& operations) {
  seam.SetKeys(operations.publishKeys);
  server.LendHooks(seam);
  server.LendPackager(seam);
  server.StopWith(seam);
}

// Opens the HTTP, RTMP and SRT listeners, in that order; the exit status
// (0: all of them listen), after saying why not.
int ListenAll(const ServerContext& context, const Operations& operations,
              HttpServer& server, std::optional<RtmpListener>& rtmp,
              SrtServer& srtServer) {
  const ServerOptions& options = context.options;
  std::string error;
  auto listening = server.Listen(error);
  if (listening == HttpServer::ListenResult::Listening) {
    listening = server.ListenTls(error);
  }
  if (listening != HttpServer::ListenResult::Listening) {
    std::cerr << "livemedia-server: " << error << "\n";
    return listening == HttpServer::ListenResult::NotAnAddress ? 2 : 1;
  }
  if (options.rtmpEnabled) {
    rtmp.emplace(context, operations.recorder);
    Guard(rtmp->Publishing(), server, operations);
    const auto rtmpListening = rtmp->Listen(error);
    if (rtmpListening != RtmpListener::ListenResult::Listening) {
      std::cerr << "livemedia-server: " << error << "\n";
      return rtmpListening == RtmpListener::ListenResult::NotAnAddress ? 2 : 1;
    }
    RtmpListener& plain = *rtmp;
    const auto rtmpsListening = server.ListenRtmps(
        [&plain](int socket, std::string peer) {
          plain.StartSession(socket, std::move(peer));
        },
        error);
    if (rtmpsListening != HttpServer::ListenResult::Listening) {
      std::cerr << "livemedia-server: " << error << "\n";
      return rtmpsListening == HttpServer::ListenResult::NotAnAddress ? 2 : 1;
    }
  }
  using SrtStart = SrtListener::StartResult;
  if (options.srtEnabled) {
    const SrtStart srtListening = srtServer.Start(error);
    if (srtListening != SrtStart::Listening) {
      std::cerr << "livemedia-server: " << error << "\n";
      return srtListening == SrtStart::BadUsage ? 2 : 1;
    }
  }
  return 0;
}

// Says where it listens, then serves until a signal, and stops the RTMP and
// SRT sides after HTTP's.
void RunUntilStopped(const ServerOptions& options, const std::string& origin,
                     HttpServer& server, std::optional<RtmpListener>& rtmp,
                     SrtServer& srtServer, PublishSeam& srtPublishing) {
  std::cout << "livemedia-server: listening on http://" << server.Endpoint()
            << (options.originHost.empty() ? "" : " (edge of " + origin + ")")
            << std::endl;
  if (!server.TlsEndpoint().empty()) {
    std::cout << "livemedia-server: listening on https://"
              << server.TlsEndpoint() << std::endl;
  }
  if (rtmp) {
    rtmp->Start();
    std::cout << "livemedia-server: listening on rtmp://" << rtmp->Endpoint()
              << "/live" << std::endl;
  }
  if (!server.RtmpsEndpoint().empty()) {
    std::cout << "livemedia-server: listening on rtmps://"
              << server.RtmpsEndpoint() << "/live" << std::endl;
  }
  if (options.srtEnabled) {
    std::cout << "livemedia-server: listening on srt://" << srtServer.Endpoint()
              << std::endl;
  }
  server.Run();
  if (rtmp) rtmp->Wait();
  srtServer.Stop();
  srtPublishing.StopAll(nullptr);
}

// Every listener on a running service; the exit status.
int ServeOn(const ServerContext& context, const std::string& origin,
            const Operations& operations) {
  const ServerOptions& options = context.options;
  HttpServer server(options, context.service, context.registry,
                    context.counters, operations);
  // RTMP and SRT publishers and viewers go through seams of their own, on
  // the same registry, counters and options as HTTP's.
  std::optional<RtmpListener> rtmp;
  PublishSeam srtPublishing(context);
  ViewerSeam srtViewing(context, nullptr);
  SrtServer srtServer(context, srtPublishing, srtViewing);
  Guard(srtPublishing, server, operations);
  srtViewing.SetPlaySecret(operations.playSecret);
  const int status = ListenAll(context, operations, server, rtmp, srtServer);
  if (status == 0) {
    RunUntilStopped(options, origin, server, rtmp, srtServer, srtPublishing);
  }
  return status;
}

// Runs the service and the server until a signal stops them; the exit status.
int Serve(const ServerOptions& options, const std::string& origin,
          const Operations& operations) {
  LiveMediaService service;
  StreamRegistry registry(options.maxStreams);
  ServerCounters counters;
  if (service.Create() != Halvex::Ok) {
    std::cerr << "livemedia-server: cannot create the media service\n";
    return 1;
  }
  service.SetObserver(&registry);
  if (service.Start() != Halvex::Ok) {
    std::cerr << "livemedia-server: cannot start the media service\n";
    return 1;
  }
  const int status = ServeOn(
      ServerContext{service, registry, counters, options}, origin, operations);
  service.Stop();
  service.SetObserver(nullptr);
  service.Destroy();
  return status;
}
}  // namespace

int StartServer(ServerOptions& options, const std::string& origin,
                bool connectionsGiven) {
  std::optional<AdminToken> adminToken;
  std::unique_ptr<Recorder> recorder;
  if (!MakeOperations(options, adminToken, recorder)) return 2;
  std::unique_ptr<PublishKeys> publishKeys;
  std::optional<PlaySecret> playSecret;
  if (!MakeAccess(options, publishKeys, playSecret)) return 2;
  std::unique_ptr<TlsCredentials> tls;
  TlsClients clients;
  if (!MakeTls(options, tls, clients)) return 2;
  av_log_set_level(options.verbose ? AV_LOG_INFO : AV_LOG_QUIET);
  RaiseDescriptorLimit();
  if (!connectionsGiven) {
    options.maxConnections =
        ConnectionsTheDescriptorsAllow(options.maxConnections);
  }
  return Serve(
      options, origin,
      Operations{recorder.get(), adminToken ? &*adminToken : nullptr,
                 publishKeys.get(), playSecret ? &*playSecret : nullptr,
                 tls.get(), clients.origin, clients.hooks});
}
}  // namespace Server
}  // namespace Halvex
