// PeerLimits: what one client address may hold at once, so that one client
// cannot take every connection slot (slow headers) or every stream slot
// (publishes that trickle and are never decided).
//
// A slot is taken for an address and given back when the Slot goes; an
// empty Slot means the address is at its limit.
//
// Thread-safety: every operation may be called from any thread; a Slot
// may be moved to and destroyed on any thread.

#ifndef HALVEX_TOOLS_SERVER_PEER_LIMITS_H_
#define HALVEX_TOOLS_SERVER_PEER_LIMITS_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace Halvex {
namespace Server {

class PeerLimits {
 public:
  enum class Kind { Connection, PendingPublish };

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PeerLimits;
    Slot(PeerLimits* owner, Kind kind, std::string address);
    void Release();
    PeerLimits* owner_ = nullptr;
    Kind kind_ = Kind::Connection;
    std::string address_;
  };

  // 0 for no limit of that kind.
  PeerLimits(size_t maxConnections, size_t maxPendingPublishes);
  PeerLimits(const PeerLimits&) = delete;
  PeerLimits& operator=(const PeerLimits&) = delete;

  // A slot of `kind` for `address` (an IP address, without the port), or an
  // empty one at the limit.
  Slot Take(Kind kind, const std::string& address);
  size_t Held(Kind kind, const std::string& address) const;

 private:
  void Give(Kind kind, const std::string& address);

  const size_t maxConnections_;
  const size_t maxPending_;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> connections_;  // guarded by mutex_
  std::map<std::string, size_t> pending_;      // guarded by mutex_
};

// The address part of "ADDR:PORT" or "[V6]:PORT".
std::string AddressOf(const std::string& peer);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PEER_LIMITS_H_
