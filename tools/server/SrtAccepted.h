// SrtAccepted: one accepted SRT connection on libsrt, as the listener
// drives it and as its session sees it (SrtConnection), and the small
// helpers the listener shares with it. Internal to the SRT listener.
//
// Thread-safety: the listener's thread only, but for the waker, which any
// thread may call at any time.

#ifndef HALVEX_TOOLS_SERVER_SRT_ACCEPTED_H_
#define HALVEX_TOOLS_SERVER_SRT_ACCEPTED_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <srt/srt.h>

#include "SrtListener.h"

namespace Halvex {
namespace Server {

// "ADDR:PORT" ("[ADDR]:PORT" for IPv6), or "?".
std::string AddressText(const sockaddr* address);
// The listening address, from an IP address in text and a port; false for
// text that is no IP address.
bool ListenAddress(const std::string& text, uint16_t port,
                   sockaddr_storage& address, int& length);

template <typename Value>
bool SetFlag(SRTSOCKET socket, SRT_SOCKOPT option, Value value) {
  return srt_setsockflag(socket, option, &value, sizeof value) == 0;
}

struct WakeFlags {
  std::atomic<bool> woken{false};
};

class SrtAccepted final : public SrtConnection {
 public:
  SrtAccepted(SRTSOCKET socket, std::string peer, int epoll)
      : socket_(socket),
        peer_(std::move(peer)),
        epoll_(epoll),
        wake_(std::make_shared<WakeFlags>()) {}

  const std::string& Peer() const override { return peer_; }

  Result Receive(unsigned char* out, size_t& size) override {
    const int got = srt_recvmsg2(socket_, reinterpret_cast<char*>(out),
                                 static_cast<int>(MaxReceiveBytes), nullptr);
    if (got > 0) {
      size = static_cast<size_t>(got);
      return Result::Done;
    }
    if (got == SRT_ERROR && srt_getlasterror(nullptr) == SRT_EASYNCRCV)
      return Result::Again;
    sawClosed_ = true;
    return Result::Closed;
  }

  Result Send(const unsigned char* data, size_t size) override {
    const int sent = srt_sendmsg2(socket_, reinterpret_cast<const char*>(data),
                                  static_cast<int>(size), nullptr);
    if (sent >= 0) return Result::Done;
    if (srt_getlasterror(nullptr) == SRT_EASYNCSND) {
      if (!wantWrite_) {
        wantWrite_ = true;
        Subscribe();
      }
      return Result::Again;
    }
    sawClosed_ = true;
    return Result::Closed;
  }

  std::chrono::milliseconds PeerLatency() const override {
    int latency = 0;
    int length = sizeof latency;
    if (srt_getsockflag(socket_, SRTO_PEERLATENCY, &latency, &length) != 0)
      latency = 0;
    return std::chrono::milliseconds(latency);
  }

  size_t UnsentBytes() const override {
    size_t blocks = 0, bytes = 0;
    if (srt_getsndbuffer(socket_, &blocks, &bytes) != 0) return 0;
    return bytes;
  }

  void PauseReading(bool paused) override {
    if (paused == readingPaused_) return;
    readingPaused_ = paused;
    Subscribe();
  }

  std::function<void()> Waker() const override {
    std::shared_ptr<WakeFlags> flags = wake_;
    return [flags] { flags->woken.store(true, std::memory_order_release); };
  }

  void Subscribe() {
    int events = SRT_EPOLL_ERR;
    if (!readingPaused_) events |= SRT_EPOLL_IN;
    if (wantWrite_) events |= SRT_EPOLL_OUT;
    srt_epoll_update_usock(epoll_, socket_, &events);
  }

  // OUT reported: stop asking for it until a Send finds the buffer full.
  void Writable() {
    wantWrite_ = false;
    Subscribe();
  }

  void MarkClosed() { sawClosed_ = true; }
  bool SawClosed() const { return sawClosed_; }

  bool TakeWake() {
    return wake_->woken.exchange(false, std::memory_order_acq_rel);
  }

  SRTSOCKET Socket() const { return socket_; }

  std::unique_ptr<SrtSession> session;
  std::chrono::steady_clock::time_point lastService;

 private:
  const SRTSOCKET socket_;
  const std::string peer_;
  const int epoll_;
  const std::shared_ptr<WakeFlags> wake_;
  bool readingPaused_ = false;
  bool wantWrite_ = false;
  bool sawClosed_ = false;  // a call found the connection broken
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SRT_ACCEPTED_H_
