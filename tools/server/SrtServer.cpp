/*
 * Judges SRT callers and gives each accepted one its session. Admit answers during the handshake
 * from the current counters and registry, but reserves nothing. Open runs later on the listener's
 * thread, where Serve claims the name or the viewer's place, and may still be refused because
 * things changed in between. With a publish hook, Open returns a gate instead, which calls Serve
 * once the hook has allowed the caller.
 */
#include "SrtServer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "Routes.h"
#include "ServerLog.h"
#include "SrtPublishGate.h"
#include "SrtPublisher.h"
#include "SrtViewer.h"

namespace Halvex {
namespace Server {
namespace {

// Beyond --hook-timeout, within which the hook's client always answers,
// before a gate gives up on an answer that cannot come (a server that stops).
constexpr std::chrono::milliseconds HookPatienceMargin{1000};

// Fractions of a millisecond are cut off: 0.25 gives 250 ms, 0.0004 gives 0 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

SrtListener::Settings SettingsOf(const ServerOptions& options) {
  SrtListener::Settings settings;
  settings.address = options.srtAddress;
  settings.port = options.srtPort;
  settings.latencyMilliseconds = options.srtLatencyMilliseconds;
  settings.passphrase = options.srtPassphrase;
  settings.verbose = options.verbose;
  // Zero leaves libsrt's default in force; a positive value below MinSendBufferBytes is raised to
  // it.
  if (options.viewerSocketBufferBytes > 0) {
    settings.sendBufferBytes = std::max(options.viewerSocketBufferBytes,
                                        SrtServer::MinSendBufferBytes);
  }
  return settings;
}

}  // namespace

SrtServer::SrtServer(ServerContext context, PublishSeam& publishing,
                     ViewerSeam& viewing)
    : context_(context),
      publishing_(publishing),
      viewing_(viewing),
      listener_(
          std::make_unique<SrtListener>(SettingsOf(context.options), *this)) {}

// Stops the listener while the other members still exist, since Admit and Open use them from other
// threads.
SrtServer::~SrtServer() { Stop(); }

SrtListener::StartResult SrtServer::Start(std::string& error) {
  return listener_->Start(error);
}

std::string SrtServer::Endpoint() const { return listener_->Endpoint(); }

void SrtServer::Stop() { listener_->Stop(); }

// Counts one reason and returns another type for the caller, so a refusal can be written as one
// return statement; a name in use, for instance, counts as Conflict and is answered with Taken.
SrtRefusal SrtServer::Refuse(Refusal reason, SrtRefusal answer) {
  context_.counters.Refuse(reason, Protocol::Srt);
  return answer;
}

SrtRefusal SrtServer::Admit(const SrtStreamId& request,
                            const std::string& peer) {
  // A stream id that was already refused needs no further checks. NotAllowed and Malformed are
  // both counted as BadRequest but keep their own answer; other refusals pass through without
  // being counted here.
  switch (request.refusal) {
    case SrtRefusal::None: break;
    case SrtRefusal::NotAllowed:
    case SrtRefusal::Malformed:
      return Refuse(Refusal::BadRequest, request.refusal);
    default: return request.refusal;
  }
  // The limit itself is still allowed: with maxConnections at 100, a caller is refused once 100
  // are counted.
  if (context_.counters.connections.load() >= context_.options.maxConnections) {
    return Refuse(Refusal::TooManyConnections, SrtRefusal::Unavailable);
  }
  const bool live = context_.registry.Find(request.name) != nullptr;
  if (request.mode == SrtMode::Publish) {
    // The --on-publish hook is asked once the caller is accepted (see
    // SrtPublishGate.h); the key is checked here already.
    if (!publishing_.KeyAccepted(request.name,
                                 PublishSource{Protocol::Srt, false, peer},
                                 request.key)) {
      return Refuse(Refusal::NoPublishKey, SrtRefusal::NotAllowed);
    }
    // Comes after the key check, so a caller whose key is not accepted gets NotAllowed whether or
    // not the name is live.
    if (live) return Refuse(Refusal::Conflict, SrtRefusal::Taken);
    if (context_.registry.All().size() >= context_.options.maxStreams) {
      return Refuse(Refusal::TooManyStreams, SrtRefusal::Unavailable);
    }
    return SrtRefusal::None;
  }
  // Likewise ahead of the live check: a viewer whose ticket is not admitted is not told whether
  // the stream exists.
  if (!viewing_.Admits(
          request.name, peer,
          ViewerSeam::PlayTicket{request.expires, request.token})) {
    return Refuse(Refusal::NotSigned, SrtRefusal::NotAllowed);
  }
  if (!live) return Refuse(Refusal::NotFound, SrtRefusal::NotLive);
  if (context_.counters.viewers.load() >= context_.options.maxViewers) {
    return Refuse(Refusal::TooManyViewers, SrtRefusal::Unavailable);
  }
  return SrtRefusal::None;
}

std::unique_ptr<SrtSession> SrtServer::Open(SrtConnection& connection,
                                            const SrtStreamId& request) {
  if (request.mode == SrtMode::Publish && publishing_.HasPublishHook()) {
    const std::string peer = connection.Peer();
    // The gate waits for the hook's timeout plus the margin: 5 seconds make 6000 ms. Its opener
    // holds a copy of `request`, because it runs after Open has returned, when the reference may
    // no longer be valid.
    auto gate = std::make_unique<SrtPublishGate>(
        context_.counters, "[" + request.name + "] srt publisher " + peer,
        Millis(context_.options.hookTimeoutSeconds) + HookPatienceMargin,
        [this, request](SrtConnection& allowed) {
          return Serve(allowed, request);
        },
        connection.Waker());
    // Asked only now because the gate supplies the callback. An answer that comes before Open has
    // returned is merely stored, and the gate finds it at its next Service call.
    publishing_.Admit(request.name, PublishSource{Protocol::Srt, false, peer},
                      request.key, request.text, gate->Answer());
    return gate;
  }
  return Serve(connection, request);
}

// Reached directly from Open or later through a gate's opener. Null closes the connection in both
// cases, with the refusal counted and logged here, so callers must not count it again.
std::unique_ptr<SrtSession> SrtServer::Serve(SrtConnection& connection,
                                             const SrtStreamId& request) {
  // The reason reported if Claim or Open fails without setting another.
  Refusal refusal = Refusal::NotFound;
  if (request.mode == SrtMode::Publish) {
    std::optional<Publication> claim = publishing_.Claim(
        request.name,
        PublishSource{Protocol::Srt, false, "srt " + connection.Peer()},
        request.key, refusal);
    if (!claim) {
      context_.counters.Refuse(refusal, Protocol::Srt);
      Log("[" + request.name + "] srt publisher " + connection.Peer() +
          " closed: " + RefusalName(refusal));
      return nullptr;
    }
    // The publisher is built before the ingest starts: its constructor sets the body's resume
    // callback, and it supplies the callback for the ingest's end. The claim is copied into it
    // rather than moved, as Start needs it as well.
    auto publisher = std::make_unique<SrtPublisher>(
        context_.counters, *claim, Millis(context_.options.publishIdleSeconds),
        connection.Peer(), connection.Waker());
    publishing_.Start(*claim, ContainerFormat::MpegTs,
                      publisher->WhenIngestEnds());
    return publisher;
  }
  // The ticket is presented again here, since time has passed since Admit and it carries an
  // expiry.
  std::unique_ptr<LiveViewer> place = viewing_.Open(
      request.name, Protocol::Srt, "srt " + connection.Peer(),
      ViewerSeam::PlayTicket{request.expires, request.token}, refusal);
  if (!place) {
    context_.counters.Refuse(refusal, Protocol::Srt);
    Log("[" + request.name + "] srt viewer " + connection.Peer() +
        " closed: " + RefusalName(refusal));
    return nullptr;
  }
  // The session takes over the place, so the place lasts no longer than the session unless the
  // viewer passes it on.
  return std::make_unique<SrtViewer>(
      context_.counters, std::move(place),
      Millis(context_.options.viewerDrainSeconds), connection.Peer(),
      connection.Waker());
}

}  // namespace Server
}  // namespace Halvex
