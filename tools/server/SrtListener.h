// SrtListener: the server's SRT side on libsrt: one listening UDP socket
// for many callers, and one thread of its own that waits on libsrt's epoll
// and drives every accepted connection's session.
//
// A caller is judged before it is accepted: libsrt calls back with its
// stream id while the handshake is still under way, the id is read
// (SrtStreamId.h) and the handler admits it or names a refusal, which the
// caller receives as the reject code SRT_REJC_PREDEFINED + the refusal's
// HTTP status (1400, 1403, 1404, 1409, 1503). With a passphrase, libsrt
// itself refuses a caller without it or with another one (AES; the caller
// chooses the key length). Only once accepted does a caller get a session
// from the handler, which then owns what the connection feeds or drains.
//
// Sessions run on the listener's thread only, and nothing there waits: the
// sockets are non-blocking, and a session that cannot go on (a full send
// buffer, a full body queue) returns and is called again when libsrt
// reports room, when it is woken, or on the next pass. libsrt's epoll has
// no event another thread can raise, so a woken session is served on the
// next pass, which comes at least every PassMilliseconds while sessions
// exist.
//
// libsrt logs to standard error by default; here its messages go through
// the server's log only with `verbose`, apart from critical ones.
//
// Thread-safety: Start and Stop on one thread. The handler's Admit runs on
// a libsrt thread, Open and every session call on the listener's thread;
// a session's wake function may be called from any thread, at any time,
// even after the session ended, and never blocks.

#ifndef HALVEX_TOOLS_SERVER_SRT_LISTENER_H_
#define HALVEX_TOOLS_SERVER_SRT_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SrtStreamId.h"

namespace Halvex {
namespace Server {

// One accepted SRT connection, as its session sees it. Every call is made
// on the listener's thread and returns at once.
class SrtConnection {
 public:
  // The payload of one SRT message in live mode, and what a message of
  // MPEG-TS carries: 7 transport packets of 188 bytes.
  static constexpr size_t MaxPayloadBytes = 1316;
  // The largest message a caller may send (its payload size may exceed
  // ours, up to what a UDP datagram of 1500 bytes holds).
  static constexpr size_t MaxReceiveBytes = 1500;

  enum class Result { Done, Again, Closed };

  virtual ~SrtConnection() = default;
  // The caller's address, "ADDR:PORT".
  virtual const std::string& Peer() const = 0;
  // Reads one message into `out` (room for MaxReceiveBytes): Done with
  // its size, Again when none is waiting, Closed once the connection broke.
  virtual Result Receive(unsigned char* out, size_t& size) = 0;
  // Sends one message of at most MaxPayloadBytes: Done, Again when libsrt's
  // send buffer is full (the session's OnWritable follows once it has
  // room), Closed once the connection broke.
  virtual Result Send(const unsigned char* data, size_t size) = 0;
  // Bytes libsrt still holds unsent or unacknowledged.
  virtual size_t UnsentBytes() const = 0;
  // How long the caller's receiver holds a message before it hands it on;
  // what it holds when the connection closes is lost.
  virtual std::chrono::milliseconds PeerLatency() const = 0;
  // Stops or resumes OnReadable calls, for a session whose consumer is full.
  virtual void PauseReading(bool paused) = 0;
  // Calls the session's Service on the next pass, from any thread.
  virtual std::function<void()> Waker() const = 0;
};

// What a session does with its connection. Return false from any call to
// have the connection closed; OnClosed follows.
class SrtSession {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SrtSession() = default;
  // Messages are waiting (unless reading is paused).
  virtual bool OnReadable(SrtConnection& connection) = 0;
  // A Send that returned Again may be retried.
  virtual bool OnWritable(SrtConnection& connection) = 0;
  // After a wake, and at least every ServicePeriod: timers and queued work.
  virtual bool Service(SrtConnection& connection, Clock::time_point now) = 0;
  // The connection is closed: it broke (`broken`), a call returned false,
  // or the listener stops. The last call; the connection is gone after it.
  virtual void OnClosed(bool broken) = 0;
};

class SrtListener {
 public:
  static constexpr int PassMilliseconds = 5;
  static constexpr std::chrono::milliseconds ServicePeriod{100};
  // Handshakes done but not yet taken by the listener's thread.
  static constexpr int Backlog = 128;

  struct Settings {
    std::string address = "127.0.0.1";
    uint16_t port = 8890;
    int latencyMilliseconds = 120;
    // libsrt's send buffer of each connection (0: its default, about 12 MB).
    size_t sendBufferBytes = 0;
    std::string passphrase;  // empty: no encryption
    bool verbose = false;
  };

  class Handler {
   public:
    virtual ~Handler() = default;
    // On a libsrt thread during every caller's handshake, with what its
    // stream id says (`request.refusal` set if that alone refuses it): a
    // refusal, or None to let libsrt accept it; `peer` is its address,
    // "ADDR:PORT", for the log. Must be quick, and must not block: every
    // datagram of the port waits for it.
    virtual SrtRefusal Admit(const SrtStreamId& request,
                             const std::string& peer) = 0;
    // On the listener's thread once the caller is accepted: its session,
    // or null to close the connection (what Admit allowed changed since).
    virtual std::unique_ptr<SrtSession> Open(SrtConnection& connection,
                                             const SrtStreamId& request) = 0;
  };

  // Callers refused, by reason, and connections accepted and open.
  struct Figures {
    uint64_t accepted = 0;
    uint64_t open = 0;
    uint64_t refusedMalformed = 0;
    uint64_t refusedNotAllowed = 0;
    uint64_t refusedNotLive = 0;
    uint64_t refusedTaken = 0;
    uint64_t refusedUnavailable = 0;
  };

  SrtListener(Settings settings, Handler& handler);
  // Stops first if still running.
  ~SrtListener();
  SrtListener(const SrtListener&) = delete;
  SrtListener& operator=(const SrtListener&) = delete;

  enum class StartResult { Listening, BadUsage, Failed };
  // Binds and listens, then starts the thread; otherwise a one-line `error`:
  // BadUsage for an address that is no IP address or a passphrase libsrt
  // does not take, Failed for one that cannot be bound.
  StartResult Start(std::string& error);
  // The address and port bound, as "ADDR:PORT".
  std::string Endpoint() const;
  // Closes the listener and every connection (each session's OnClosed),
  // and joins the thread.
  void Stop();

  Figures CurrentFigures() const;

  // A passphrase libsrt takes: 10 to 79 characters.
  static bool IsValidPassphrase(const std::string& passphrase);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SRT_LISTENER_H_
