/*
 * Accepts SRT connections and drives their sessions from one thread. Start checks the settings,
 * prepares libsrt and the listening socket, and launches Main last. A caller first meets
 * OnHandshake, which admits or refuses it; AcceptAll then turns an admitted socket into a
 * connection with a session, Main feeds that session events and periodic service, and Close ends
 * it. The connection map belongs to the listener's thread, while atomics and admitMutex cover what
 * the handshake callback and other threads share with it. Stop joins the thread before it releases
 * what the thread uses.
 */
#include "SrtListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <srt/srt.h>

#include "ServerLog.h"
#include "SrtAccepted.h"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature. The nested #if spares a
// compiler without __has_feature from parsing the call.
#define HALVEX_SRT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVEX_SRT_UNDER_TSAN 1
#endif
#endif
#ifdef HALVEX_SRT_UNDER_TSAN
// libsrt comes from its archive, not built for ThreadSanitizer: its threads
// hand buffers over with atomics the sanitizer cannot see, and take its
// locks in orders of its own. Only reports in libsrt's namespace match.
extern "C" __attribute__((visibility("default"))) const char*
__tsan_default_suppressions() {
  return "race:srt::\ndeadlock:srt::\n";
}
#endif

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// With no connection, the thread only waits for callers, which wake it.
constexpr int IdleWaitMilliseconds = 200;
constexpr int MaxEventsPerWait = 256;

void LogSrt(const std::string& line) { Log("srt " + line); }

// libsrt's own log: through ours, only when asked for, but for the
// critical messages that tell of a fault of the library itself.
std::atomic<bool> logVerbose{false};

// Syslog levels grow less severe as they rise, so without verbose anything above LOG_CRIT is
// dropped. logVerbose is one flag for the process: the listener started last sets it for all.
void OnLibraryLog(void*, int level, const char*, int, const char*,
                  const char* message) {
  if (!logVerbose.load() && level > LOG_CRIT) return;
  LogSrt(std::string("(libsrt) ") + (message == nullptr ? "" : message));
}

}  // namespace

struct SrtListener::Impl {
  Impl(Settings listenerSettings, Handler& listenerHandler)
      : settings(std::move(listenerSettings)), handler(listenerHandler) {}

  static int OnHandshake(void* opaque, SRTSOCKET socket, int,
                         const sockaddr* peer, const char* streamId) noexcept;
  void Main();
  void AcceptAll();
  void Close(SRTSOCKET socket, bool broken);
  void CountRefusal(SrtRefusal refusal);
  bool StartLibrary(std::string& error);
  // The listener's options; false if libsrt takes one of them not.
  bool Configure(bool v6);

  const Settings settings;
  Handler& handler;
  // Pairs srt_startup with one srt_cleanup, so Stop is harmless after a failed Start, without any
  // Start, or when called twice.
  bool libraryStarted = false;
  SRTSOCKET listener = SRT_INVALID_SOCK;
  int epoll = -1;
  std::thread thread;
  // Nothing sets this back to false, so a stopped listener cannot serve again: a new Main would
  // leave its loop at once.
  std::atomic<bool> stopping{false};

  // Held by a handshake's callback throughout, so that once admitting is
  // false no callback is still at the handler.
  std::mutex admitMutex;
  bool admitting = true;  // guarded by admitMutex

  // Written by the handshake callback and the listener's thread and read by CurrentFigures.
  // `accepted` only grows, while `open` falls again in Close.
  std::atomic<uint64_t> accepted{0}, open{0};
  std::atomic<uint64_t> refusedMalformed{0}, refusedNotAllowed{0},
      refusedNotLive{0}, refusedTaken{0}, refusedUnavailable{0};

  // The listener's thread's own.
  std::map<SRTSOCKET, std::unique_ptr<SrtAccepted>> connections;
};

// Returning 0 lets the connection through and -1 refuses it. It is noexcept and catches everything
// because its caller is the library, which expects no C++ exception.
int SrtListener::Impl::OnHandshake(void* opaque, SRTSOCKET socket, int,
                                   const sockaddr* peer,
                                   const char* streamId) noexcept {
  Impl* self = static_cast<Impl*>(opaque);
  try {
    const SrtStreamId request =
        ParseSrtStreamId(streamId == nullptr ? "" : streamId);
    // Stays Unavailable when admitting is already false, so a caller arriving during shutdown is
    // refused without reaching the handler.
    SrtRefusal refusal = SrtRefusal::Unavailable;
    {
      std::lock_guard<std::mutex> hold(self->admitMutex);
      if (self->admitting)
        refusal = self->handler.Admit(request, AddressText(peer));
    }
    if (refusal == SrtRefusal::None) {
      // A publisher's messages go to the ingest as they arrive: held for
      // their play time instead, the last ones would be lost when the
      // caller closes, since libsrt drops what it still holds at a close.
      // Nor may its sender drop late ones: a gap breaks a frame.
      if (request.mode == SrtMode::Publish &&
          !(SetFlag(socket, SRTO_TSBPDMODE, false) &&
            SetFlag(socket, SRTO_TLPKTDROP, false))) {
        return -1;
      }
      return 0;
    }
    const int code = static_cast<int>(refusal);
    self->CountRefusal(refusal);
    // The enum's numeric value becomes part of the code the caller receives, so renumbering
    // SrtRefusal changes what callers see.
    srt_setrejectreason(socket, SRT_REJC_PREDEFINED + code);
    LogSrt(AddressText(peer) + ": refused " +
           std::to_string(SRT_REJC_PREDEFINED + code) + " (" +
           SrtRefusalText(refusal) + "): stream id " +
           LoggedStreamId(streamId == nullptr ? "" : streamId));
  } catch (...) {
    // Out of memory: refused without a word.
  }
  return -1;
}

void SrtListener::Impl::CountRefusal(SrtRefusal refusal) {
  switch (refusal) {
    case SrtRefusal::Malformed: refusedMalformed.fetch_add(1); break;
    case SrtRefusal::NotAllowed: refusedNotAllowed.fetch_add(1); break;
    case SrtRefusal::NotLive: refusedNotLive.fetch_add(1); break;
    case SrtRefusal::Taken: refusedTaken.fetch_add(1); break;
    case SrtRefusal::Unavailable: refusedUnavailable.fetch_add(1); break;
    case SrtRefusal::None: break;
  }
}

// Takes callers until none is waiting, which relies on the listener being non-blocking: a blocking
// srt_accept would hold up every open connection.
void SrtListener::Impl::AcceptAll() {
  while (!stopping.load()) {
    sockaddr_storage address{};
    int length = sizeof address;
    const SRTSOCKET socket =
        srt_accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (socket == SRT_INVALID_SOCK) return;  // none waiting
    const std::string peer =
        AddressText(reinterpret_cast<const sockaddr*>(&address));
    // The handshake's parsed request is not carried over to here, so the id is read back from the
    // socket and parsed again. If that read fails, an empty id is parsed.
    char streamId[MaxSrtStreamIdLength + 1] = {};
    int streamIdLength = sizeof streamId - 1;
    if (srt_getsockflag(socket, SRTO_STREAMID, streamId, &streamIdLength) !=
        0) {
      streamIdLength = 0;
    }
    const SrtStreamId request = ParseSrtStreamId(
        std::string_view(streamId, static_cast<size_t>(streamIdLength)));
    // One thread serves all connections, so no call may block. Receive and Send rely on this to
    // get the would-block errors they report as Again.
    SetFlag(socket, SRTO_RCVSYN, false);
    SetFlag(socket, SRTO_SNDSYN, false);
    // A viewer too slow for its stream is cut by its queue's bound, as over
    // HTTP; libsrt dropping late packets would hand it a broken stream.
    if (request.mode == SrtMode::Watch) SetFlag(socket, SRTO_SNDDROPDELAY, -1);
    // Allocated on the heap, so the reference given to Open stays valid when the pointer moves
    // into the map.
    auto connection = std::make_unique<SrtAccepted>(socket, peer, epoll);
    if (request.refusal == SrtRefusal::None) {
      connection->session = handler.Open(*connection, request);
    }
    if (!connection->session) {
      srt_close(socket);
      continue;
    }
    const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (srt_epoll_add_usock(epoll, socket, &events) != 0) {
      // The session exists by now, so it is told of the end even though its connection never
      // reached the map or the counters.
      connection->session->OnClosed(false);
      srt_close(socket);
      continue;
    }
    connection->lastService = Clock::now();
    accepted.fetch_add(1);
    open.fetch_add(1);
    connections[socket] = std::move(connection);
  }
}

// Does nothing for a socket without an entry. The entry leaves the map and the epoll set first;
// the session then hears of the end while its socket is still open, and connection and session are
// destroyed on return. Since this erases from the map, it must not be called while iterating over
// it.
void SrtListener::Impl::Close(SRTSOCKET socket, bool broken) {
  auto at = connections.find(socket);
  if (at == connections.end()) return;
  std::unique_ptr<SrtAccepted> connection = std::move(at->second);
  connections.erase(at);
  srt_epoll_remove_usock(epoll, socket);
  connection->session->OnClosed(broken || connection->SawClosed());
  srt_close(socket);
  open.fetch_sub(1);
}

void SrtListener::Impl::Main() {
  std::vector<SRT_EPOLL_EVENT> events(MaxEventsPerWait);
  std::vector<SRTSOCKET> failed;
  while (!stopping.load()) {
    // A waker only sets a flag and does not interrupt the wait, so with connections open the wait
    // is kept to PassMilliseconds, which bounds how long a wake goes unnoticed when nothing else
    // happens.
    const int timeout =
        connections.empty() ? IdleWaitMilliseconds : PassMilliseconds;
    const int ready =
        srt_epoll_uwait(epoll, events.data(), MaxEventsPerWait, timeout);
    // srt_epoll_uwait can return more than the array holds when events did not fit, so the count
    // is capped. A zero or negative result runs no iteration.
    for (int i = 0; i < std::min(ready, MaxEventsPerWait); ++i) {
      const SRT_EPOLL_EVENT& event = events[static_cast<size_t>(i)];
      if (event.fd == listener) {
        AcceptAll();
        continue;
      }
      auto at = connections.find(event.fd);
      if (at == connections.end()) continue;
      SrtAccepted& connection = *at->second;
      // An error takes precedence: the session gets neither readable nor writable calls, and Close
      // reports the connection as broken.
      bool keep = (event.events & SRT_EPOLL_ERR) == 0;
      if (keep && (event.events & SRT_EPOLL_IN) != 0) {
        keep = connection.session->OnReadable(connection);
      }
      if (keep && (event.events & SRT_EPOLL_OUT) != 0) {
        // Must come before OnWritable. A Send in there that finds the buffer full asks for OUT
        // again, and clearing the request afterwards would lose it, leaving the session waiting.
        connection.Writable();
        keep = connection.session->OnWritable(connection);
      }
      if (!keep) Close(event.fd, (event.events & SRT_EPOLL_ERR) != 0);
    }
    const Clock::time_point now = Clock::now();
    failed.clear();
    for (auto& [socket, connection] : connections) {
      // The flag is cleared before Service runs, so a wake that arrives during Service is kept for
      // the next pass.
      const bool woken = connection->TakeWake();
      if (!woken && now - connection->lastService < ServicePeriod) continue;
      connection->lastService = now;
      // A break that no event told of (libsrt reports it once), or a
      // session done with its connection.
      if (srt_getsockstate(socket) >= SRTS_BROKEN) {
        connection->MarkClosed();
        failed.push_back(socket);
      } else if (!connection->session->Service(*connection, now)) {
        failed.push_back(socket);
      }
    }
    // Closed only after the loop, as Close erases map entries. Passing false loses nothing:
    // MarkClosed has recorded a break, and Close adds SawClosed to its argument.
    for (SRTSOCKET socket : failed) Close(socket, false);
  }
  {
    // Taking the mutex waits for a callback that is inside Admit. After this block no handshake
    // reaches the handler, so the remaining sessions are closed with no new admissions beside
    // them.
    std::lock_guard<std::mutex> hold(admitMutex);
    admitting = false;
  }
  srt_close(listener);
  listener = SRT_INVALID_SOCK;
  while (!connections.empty()) Close(connections.begin()->first, false);
}

SrtListener::SrtListener(Settings settings, Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(settings), handler)) {}

SrtListener::~SrtListener() { Stop(); }

// Both ends are included. Start skips this check for an empty passphrase, which means no
// encryption.
bool SrtListener::IsValidPassphrase(const std::string& passphrase) {
  return passphrase.size() >= 10 && passphrase.size() <= 79;
}

bool SrtListener::Impl::StartLibrary(std::string& error) {
  logVerbose.store(settings.verbose);
  srt_setloghandler(nullptr, &OnLibraryLog);
  // Keeps the time, thread name and line end out of the text handed to OnLibraryLog.
  srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME |
                  SRT_LOGF_DISABLE_EOL);
  srt_setloglevel(settings.verbose ? LOG_NOTICE : LOG_CRIT);
  if (srt_startup() < 0) {
    error = "cannot start libsrt: " + std::string(srt_getlasterror_str());
    return false;
  }
  libraryStarted = true;
  return true;
}

// Sets what accepted sockets inherit, so it runs before the bind. The chain stops at the first
// option refused, which leaves libsrt's last error describing that one for Start's message.
bool SrtListener::Impl::Configure(bool v6) {
  const int latency = settings.latencyMilliseconds;
  bool configured = SetFlag(listener, SRTO_RCVSYN, false) &&
                    SetFlag(listener, SRTO_SNDSYN, false) &&
                    SetFlag(listener, SRTO_RCVLATENCY, latency) &&
                    SetFlag(listener, SRTO_PEERLATENCY, latency);
  if (configured && settings.sendBufferBytes > 0) {
    configured = SetFlag(listener, SRTO_SNDBUF,
                         static_cast<int>(settings.sendBufferBytes));
  }
  // Lets an IPv6 wildcard address take IPv4 callers as well; libsrt wants this option set
  // explicitly before such a bind.
  if (configured && v6) configured = SetFlag(listener, SRTO_IPV6ONLY, 0);
  if (configured && !settings.passphrase.empty()) {
    // Set directly because SetFlag passes the size of the value object, which for a string is not
    // its length. Enforced encryption then refuses callers without the matching passphrase.
    configured =
        srt_setsockflag(listener, SRTO_PASSPHRASE, settings.passphrase.data(),
                        static_cast<int>(settings.passphrase.size())) == 0 &&
        SetFlag(listener, SRTO_ENFORCEDENCRYPTION, true);
  }
  return configured;
}

SrtListener::StartResult SrtListener::Start(std::string& error) {
  Impl& impl = *impl_;
  const std::string where =
      impl.settings.address + ":" + std::to_string(impl.settings.port);
  sockaddr_storage address{};
  int addressLength = 0;
  // Both usage checks come before the library starts, so BadUsage leaves nothing to undo.
  if (!ListenAddress(impl.settings.address, impl.settings.port, address,
                     addressLength)) {
    error = "--srt: '" + impl.settings.address + "' is not an IP address";
    return StartResult::BadUsage;
  }
  if (!impl.settings.passphrase.empty() &&
      !IsValidPassphrase(impl.settings.passphrase)) {
    error = "the SRT passphrase must have 10 to 79 characters";
    return StartResult::BadUsage;
  }
  if (!impl.StartLibrary(error)) return StartResult::Failed;

  const auto fail = [&](const std::string& what) {
    // The error text is taken before srt_close, which could replace it. The library and the epoll
    // set are left for Stop to release.
    error = "cannot listen on srt://" + where + ": " + what + ": " +
            srt_getlasterror_str();
    if (impl.listener != SRT_INVALID_SOCK) srt_close(impl.listener);
    impl.listener = SRT_INVALID_SOCK;
    return StartResult::Failed;
  };
  impl.listener = srt_create_socket();
  if (impl.listener == SRT_INVALID_SOCK) return fail("socket");
  if (!impl.Configure(address.ss_family == AF_INET6)) return fail("options");
  if (srt_bind(impl.listener, reinterpret_cast<const sockaddr*>(&address),
               addressLength) != 0) {
    return fail("bind");
  }
  // Installed before srt_listen, so no caller gets in without passing OnHandshake. From srt_listen
  // on, callbacks may already run, although Main has not started.
  if (srt_listen_callback(impl.listener, &Impl::OnHandshake, &impl) != 0) {
    return fail("callback");
  }
  if (srt_listen(impl.listener, Backlog) != 0) return fail("listen");
  impl.epoll = srt_epoll_create();
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (impl.epoll < 0 ||
      srt_epoll_add_usock(impl.epoll, impl.listener, &events) != 0) {
    return fail("epoll");
  }
  // Started last, since Main uses the listener and the epoll set without a lock.
  impl.thread = std::thread([&impl] { impl.Main(); });
  return StartResult::Listening;
}

// Asks the socket rather than the settings, so a configured port of 0 shows as the port actually
// bound.
std::string SrtListener::Endpoint() const {
  sockaddr_storage address{};
  int length = sizeof address;
  if (impl_->listener == SRT_INVALID_SOCK ||
      srt_getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
    return "?";
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&address));
}

void SrtListener::Stop() {
  Impl& impl = *impl_;
  impl.stopping.store(true);
  // Joined first: Main uses the listener and epoll to its end and closes the connections itself.
  // The listener is still open below only if Main never ran.
  if (impl.thread.joinable()) impl.thread.join();
  if (impl.listener != SRT_INVALID_SOCK) {
    srt_close(impl.listener);
    impl.listener = SRT_INVALID_SOCK;
  }
  if (impl.epoll >= 0) {
    srt_epoll_release(impl.epoll);
    impl.epoll = -1;
  }
  if (impl.libraryStarted) {
    srt_cleanup();
    impl.libraryStarted = false;
  }
}

// Each counter is read on its own, so the figures may not all belong to the same instant.
SrtListener::Figures SrtListener::CurrentFigures() const {
  Figures figures;
  figures.accepted = impl_->accepted.load();
  figures.open = impl_->open.load();
  figures.refusedMalformed = impl_->refusedMalformed.load();
  figures.refusedNotAllowed = impl_->refusedNotAllowed.load();
  figures.refusedNotLive = impl_->refusedNotLive.load();
  figures.refusedTaken = impl_->refusedTaken.load();
  figures.refusedUnavailable = impl_->refusedUnavailable.load();
  return figures;
}

}  // namespace Server
}  // namespace Halvex
