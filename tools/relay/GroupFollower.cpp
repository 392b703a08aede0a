/*
 * Selects packets by comparing relay sequence numbers with the newest one taken or fetched, which
 * relies on numbers rising along each list.
 */
#include "GroupFollower.h"

#include <iterator>

#include "RelayPacket.h"

namespace Halvex {
namespace relay {

void GroupFollower::TakeNew(const StreamId& id, const StreamList& group,
                            std::vector<const Stream*>& fresh) {
  if (group.empty()) return;
  auto known = lastTaken_.find(id);
  StreamList::const_iterator first = group.end();
  if (known == lastTaken_.end()) {
    first = group.begin();
  } else {
    // With 7 taken and a group of 5 to 9, the walk stops at 7 and first is 8.
    while (first != group.begin() &&
           RelaySequence(*std::prev(first)) > known->second) {
      --first;
    }
  }
  if (first == group.end()) return;
  for (auto at = first; at != group.end(); ++at) fresh.push_back(*at);
  lastTaken_[id] = RelaySequence(group.back());
}

JoinSplice::JoinSplice(const StreamList& group) {
  if (group.empty()) return;
  fetched_ = true;
  last_ = RelaySequence(group.back());
}

bool JoinSplice::Follows(const Stream* livePacket) const {
  // The flag, not last_ being 0, marks an empty fetch, so even number 0 follows then.
  return !fetched_ || RelaySequence(livePacket) > last_;
}

}  // namespace relay
}  // namespace Halvex
