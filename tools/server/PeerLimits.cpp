/*
 * Counts what each address holds in two maps, one per kind, behind one mutex. Take raises a count
 * and returns a Slot for it; destroying that Slot, or moving another into it, runs Release, which
 * has Give lower the count again. A Slot keeps a plain pointer to its PeerLimits, so the
 * PeerLimits must outlive every non-empty Slot.
 */
#include "PeerLimits.h"

#include <utility>

namespace Halvex {
namespace Server {

PeerLimits::Slot::Slot(PeerLimits* owner, Kind kind, std::string address)
    : owner_(owner), kind_(kind), address_(std::move(address)) {}

PeerLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(other.owner_),
      kind_(other.kind_),
      address_(std::move(other.address_)) {
  // The moved-from Slot must become empty, or both destructors would give back the same count.
  other.owner_ = nullptr;
}

PeerLimits::Slot& PeerLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // What this Slot held goes back first; overwriting owner_ without that would leave the old
    // count raised for good.
    Release();
    owner_ = other.owner_;
    kind_ = other.kind_;
    address_ = std::move(other.address_);
    other.owner_ = nullptr;
  }
  return *this;
}

PeerLimits::Slot::~Slot() { Release(); }

void PeerLimits::Slot::Release() {
  if (owner_ != nullptr) owner_->Give(kind_, address_);
  owner_ = nullptr;
}

PeerLimits::PeerLimits(size_t maxConnections, size_t maxPendingPublishes)
    : maxConnections_(maxConnections), maxPending_(maxPendingPublishes) {}

PeerLimits::Slot PeerLimits::Take(Kind kind, const std::string& address) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto& counts = kind == Kind::Connection ? connections_ : pending_;
  const size_t limit = kind == Kind::Connection ? maxConnections_ : maxPending_;
  size_t& held = counts[address];
  // With a limit of 2, counts 0 and 1 pass and become 1 and 2; the third Take gets an empty Slot
  // and the count stays at 2.
  if (limit != 0 && held >= limit) {
    if (held == 0) counts.erase(address);
    return Slot();
  }
  ++held;
  return Slot(this, kind, address);
}

size_t PeerLimits::Held(Kind kind, const std::string& address) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto& counts = kind == Kind::Connection ? connections_ : pending_;
  auto at = counts.find(address);
  return at == counts.end() ? 0 : at->second;
}

void PeerLimits::Give(Kind kind, const std::string& address) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto& counts = kind == Kind::Connection ? connections_ : pending_;
  auto at = counts.find(address);
  if (at == counts.end()) return;
  // An address that holds nothing leaves the map, so its size follows the current holders, not
  // every address ever seen.
  if (--at->second == 0) counts.erase(at);
}

std::string AddressOf(const std::string& peer) {
  // A bracketed address has colons of its own, so the text between the brackets is taken; with no
  // closing bracket, peer comes back whole.
  if (!peer.empty() && peer.front() == '[') {
    const size_t close = peer.find(']');
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace Server
}  // namespace Halvex
