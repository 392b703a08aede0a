#include "HttpServer.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <thread>
#include <vector>

#include "ConnectionSet.h"
#include "EdgeOrigin.h"
#include "HttpConnection.h"
#include "HookClient.h"
#include "HttpListener.h"
#include "PublishSeam.h"
#include "SnapshotCache.h"
#include "ServerLog.h"
#include "TlsFront.h"
#include "ViewerSeam.h"

namespace Halvex {
namespace Server {
namespace {

// After SIGINT or SIGTERM, how long connections get to close by themselves.
constexpr auto StopGrace = std::chrono::seconds(2);

}  // namespace

// Declared in the order of their lifetimes: each part outlives those after
// it. The context's handlers hold connections, and connections hold viewer
// places, so the viewer seam and the edge outlive the context; the ingests,
// whose last callbacks post into it, are joined before it goes.
struct HttpServer::Parts {
  Parts(const ServerOptions& serverOptions, LiveMediaService& service,
        StreamRegistry& registry, ServerCounters& counters,
        const Operations& serverOperations)
      : options(serverOptions),
        operations(serverOperations),
        server{service, registry, counters, options},
        peers(options.maxConnectionsPerAddress,
              options.maxPendingPublishesPerAddress),
        viewing(server, options.originHost.empty() ? nullptr : &edge),
        hls(viewing,
            HlsOptions{options.hlsSegments, options.hlsPartMs / 1000.0}),
        context{server,  ioc,      connections, publishing,
                viewing, stopping, snapshots,   operations,
                hls,     peers,    shards},
        edge(context),
        ioc(std::max(1, options.ioThreads)),
        shards(ioc, static_cast<size_t>(std::max(1, options.ioThreads)),
               std::chrono::milliseconds(options.mergeWritesMs)),
        publishing(server,
                   [this](const std::shared_ptr<StreamHub>& hub) {
                     // An edge's pull lives only while it has viewers; the
                     // packager would be one for good. Put a cache in front of
                     // the origin instead.
                     if (!hub->Pulled()) hls.Watch(hub);
                   }),
        listener(context),
        signals(ioc, SIGINT, SIGTERM),
        hangups(ioc, SIGHUP),
        grace(ioc) {
    publishing.SetRecorder(operations.recorder);
    publishing.SetKeys(operations.publishKeys);
    viewing.SetPlaySecret(operations.playSecret);
    SetHooks();
  }
  void SetHooks();
  // The pulls' sockets go before the context does.
  ~Parts() { edge.Clear(); }

  void Stop();
  // SIGHUP: reload what can be reloaded, then wait for the next one.
  void WaitForHangup();
  // One of the two things a stop waits for (connections, ingests) is done.
  void PartStopped();

  const ServerOptions options;
  const Operations operations;
  ServerContext server;
  std::atomic<bool> stopping{false};
  ConnectionSet connections;
  PeerLimits peers;
  ViewerSeam viewing;
  // Its feeds hold viewer places: it goes before the viewer seam.
  HlsStreams hls;
  HttpContext context;
  EdgeOrigin edge;
  asio::io_context ioc;
  // The viewers' strands, one per network thread: they go before their
  // io_context, and after the publish seam, whose ingests' last packets
  // and ends still wake viewers.
  ViewerShards shards;
  // The publish seam's hooks call them, up to the last ingest's end.
  std::optional<HookClient> onPublish;
  std::optional<HookClient> onPublishDone;
  // What calls them, for the other protocols' seams too.
  PublishSeam::HookAsk hookAsk;
  PublishSeam::HookTell hookTell;
  // Its answers post to the connections' strands: it goes before the
  // io_context does.
  SnapshotCache snapshots;
  PublishSeam publishing;
  HttpListener listener;
  // In front of the listener: hands it what it decrypts.
  std::optional<TlsFront> tlsFront;
  std::optional<TlsFront> rtmpsFront;  // hands its streams to RTMP's side
  asio::signal_set signals;
  asio::signal_set hangups;
  asio::steady_timer grace;
  std::atomic<int> stillStopping{2};
  // Other protocols' seams, stopped with this server's (set before Run).
  std::vector<PublishSeam*> alsoStop;
};

void HttpServer::Parts::SetHooks() {
  // main has checked the URLs.
  HookUrl url;
  std::string error;
  if (ParseHookUrl(options.onPublishUrl, url, error)) {
    onPublish.emplace(ioc, url, options.hookTimeoutSeconds, "on-publish",
                      operations.hookTls);
  }
  if (ParseHookUrl(options.onPublishDoneUrl, url, error)) {
    onPublishDone.emplace(ioc, url, options.hookTimeoutSeconds,
                          "on-publish-done", operations.hookTls);
  }
  ServerCounters& counters = server.counters;
  PublishSeam::HookAsk ask;
  PublishSeam::HookTell tell;
  if (onPublish) {
    ask = [this, &counters](const HookEvent& event,
                            std::function<void(bool)> then) {
      onPublish->Call(event,
                      [&counters, then = std::move(then)](unsigned status) {
                        (status == 0          ? counters.hookFailed
                         : HookAllows(status) ? counters.hookAllowed
                                              : counters.hookRefused)
                            .fetch_add(1);
                        then(HookAllows(status));
                      });
    };
  }
  if (onPublishDone) {
    tell = [this, &counters](const HookEvent& event) {
      onPublishDone->Call(event, [&counters](unsigned status) {
        (status == 0 ? counters.hookDoneFailed : counters.hookDoneTold)
            .fetch_add(1);
      });
    };
  }
  hookAsk = ask;
  hookTell = tell;
  publishing.SetHooks(std::move(ask), std::move(tell));
}

void HttpServer::LendHooks(PublishSeam& seam) const {
  seam.SetHooks(parts_->hookAsk, parts_->hookTell);
}

void HttpServer::LendPackager(PublishSeam& seam) {
  Parts* parts = parts_.get();
  seam.SetClaimed([parts](const std::shared_ptr<StreamHub>& hub) {
    if (!hub->Pulled()) parts->hls.Watch(hub);
  });
}

void HttpServer::StopWith(PublishSeam& seam) {
  parts_->alsoStop.push_back(&seam);
}

void HttpServer::Parts::Stop() {
  if (stopping.exchange(true)) return;
  Log("stopping");
  listener.Close();
  if (tlsFront) tlsFront->Close();
  if (rtmpsFront) rtmpsFront->Close();
  hangups.cancel();
  edge.StopAll();
  // Whatever has not closed by itself within the grace time is dropped.
  grace.expires_after(StopGrace);
  grace.async_wait([this](error_code ec) {
    if (!ec) ioc.stop();
  });
  // The ingests' ends are told on this io_context: it runs until the end
  // hook has answered for the last of them.
  auto seamsLeft = std::make_shared<std::atomic<size_t>>(1 + alsoStop.size());
  auto seamEnded = [this, seamsLeft] {
    if (seamsLeft->fetch_sub(1) != 1) return;
    if (onPublishDone) {
      onPublishDone->WhenIdle([this] { PartStopped(); });
    } else {
      PartStopped();
    }
  };
  publishing.StopAll(seamEnded);
  for (PublishSeam* seam : alsoStop) seam->StopAll(seamEnded);
  connections.StopAll([this] { PartStopped(); });
  hls.Stop();
}

void HttpServer::Parts::WaitForHangup() {
  hangups.async_wait([this](error_code ec, int) {
    if (ec || stopping) return;
    if (operations.publishKeys != nullptr) {
      std::string error;
      size_t keys = 0;
      if (operations.publishKeys->Reload(error, keys)) {
        Log("SIGHUP: publish keys reloaded (" + std::to_string(keys) + ")");
      } else {
        Log("SIGHUP: publish keys kept: " + error);
      }
    }
    if (operations.tls != nullptr) {
      std::string error;
      std::string serial;
      if (operations.tls->Reload(error, serial)) {
        Log("SIGHUP: TLS certificate reloaded (serial " + serial + ")");
      } else {
        Log("SIGHUP: TLS certificate kept: " + error);
      }
    }
    WaitForHangup();
  });
}

void HttpServer::Parts::PartStopped() {
  if (stillStopping.fetch_sub(1) == 1) ioc.stop();
}

HttpServer::HttpServer(const ServerOptions& options, LiveMediaService& service,
                       StreamRegistry& registry, ServerCounters& counters,
                       const Operations& operations)
    : parts_(std::make_unique<Parts>(options, service, registry, counters,
                                     operations)) {}

HttpServer::~HttpServer() = default;

HttpServer::ListenResult HttpServer::Listen(std::string& error) {
  switch (parts_->listener.Listen(error)) {
    case HttpListener::ListenResult::Listening: return ListenResult::Listening;
    case HttpListener::ListenResult::NotAnAddress:
      return ListenResult::NotAnAddress;
    case HttpListener::ListenResult::Failed: break;
  }
  return ListenResult::Failed;
}

std::string HttpServer::Endpoint() const { return parts_->listener.Endpoint(); }

namespace {

HttpServer::ListenResult ListenFront(std::optional<TlsFront>& front,
                                     HttpServer::Parts& parts,
                                     const std::string& what,
                                     const std::string& host, uint16_t port,
                                     TlsFront::HandOff handOff,
                                     std::string& error) {
  using ListenResult = HttpServer::ListenResult;
  if (parts.operations.tls == nullptr) {
    error = "--" + what + " needs --tls-cert and --tls-key";
    return ListenResult::NotAnAddress;
  }
  const ServerOptions& options = parts.options;
  front.emplace(
      parts.ioc, *parts.operations.tls, parts.peers, parts.server.counters,
      TlsFront::Settings{what, options.maxConnections,
                         options.headerTimeoutSeconds, options.verbose},
      std::move(handOff));
  switch (front->Listen(host, port, error)) {
    case BindResult::Listening: return ListenResult::Listening;
    case BindResult::NotAnAddress:
      error = "--" + what + ": " + error;
      return ListenResult::NotAnAddress;
    case BindResult::Failed: break;
  }
  return ListenResult::Failed;
}

}  // namespace

HttpServer::ListenResult HttpServer::ListenTls(std::string& error) {
  Parts& parts = *parts_;
  if (parts.options.httpsAddress.empty()) return ListenResult::Listening;
  HttpListener& listener = parts.listener;
  return ListenFront(
      parts.tlsFront, parts, "https", parts.options.httpsAddress,
      parts.options.httpsPort,
      [&listener, &ioc = parts.ioc](int plain, std::string peer) {
        tcp::socket socket(asio::make_strand(ioc));
        error_code ec;
        socket.assign(tcp::v4(), plain, ec);
        if (ec) {
          ::close(plain);
          return;
        }
        listener.StartSession(std::move(socket), std::move(peer));
      },
      error);
}

HttpServer::ListenResult HttpServer::ListenRtmps(
    std::function<void(int, std::string)> handOff, std::string& error) {
  Parts& parts = *parts_;
  if (parts.options.rtmpsAddress.empty()) return ListenResult::Listening;
  return ListenFront(parts.rtmpsFront, parts, "rtmps",
                     parts.options.rtmpsAddress, parts.options.rtmpsPort,
                     std::move(handOff), error);
}

std::string HttpServer::TlsEndpoint() const {
  return parts_->tlsFront ? parts_->tlsFront->Endpoint() : std::string();
}

std::string HttpServer::RtmpsEndpoint() const {
  return parts_->rtmpsFront ? parts_->rtmpsFront->Endpoint() : std::string();
}

void HttpServer::Run() {
  Parts* parts = parts_.get();
  parts->signals.async_wait([parts](error_code ec, int) {
    if (!ec) parts->Stop();
  });
  parts->WaitForHangup();
  parts->listener.Accept();
  if (parts->tlsFront) parts->tlsFront->Accept();
  if (parts->rtmpsFront) parts->rtmpsFront->Accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < parts->options.ioThreads; ++i) {
    threads.emplace_back([parts] { parts->ioc.run(); });
  }
  parts->ioc.run();
  for (std::thread& thread : threads) thread.join();
  parts->edge.Clear();
}

}  // namespace Server
}  // namespace Halvex
