/*
 * Checks that places are counted per kind and per address for as long as their Slot objects live,
 * and that a peer's text is reduced to its bare address.
 */
#include "PeerLimits.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Kind = PeerLimits::Kind;

TEST(PeerLimits, OneAddressIsHeldToItsLimitAndOthersAreNot) {
  // Two connections and one pending publish per address.
  PeerLimits limits(2, 1);
  std::vector<PeerLimits::Slot> held;
  held.push_back(limits.Take(Kind::Connection, "10.0.0.1"));
  held.push_back(limits.Take(Kind::Connection, "10.0.0.1"));
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(limits.Take(Kind::Connection, "10.0.0.1"));
  EXPECT_TRUE(limits.Take(Kind::Connection, "10.0.0.2"));  // given back at once
  PeerLimits::Slot pending = limits.Take(Kind::PendingPublish, "10.0.0.1");
  EXPECT_TRUE(pending);  // its own limit
  EXPECT_FALSE(limits.Take(Kind::PendingPublish, "10.0.0.1"));

  // A slot moved on still holds; destroyed, it gives its place back.
  PeerLimits::Slot moved = std::move(held[0]);
  EXPECT_EQ(limits.Held(Kind::Connection, "10.0.0.1"), 2u);
  // Destroys the emptied held[0], which must release nothing, and held[1], so the count falls from
  // 2 to 1.
  held.clear();
  EXPECT_EQ(limits.Held(Kind::Connection, "10.0.0.1"), 1u);
  // Assigning an empty slot must release the place held until now.
  moved = PeerLimits::Slot();
  EXPECT_EQ(limits.Held(Kind::Connection, "10.0.0.1"), 0u);
  EXPECT_TRUE(limits.Take(Kind::Connection, "10.0.0.1"));
}

TEST(PeerLimits, TheAddressOfAPeerDropsThePort) {
  EXPECT_EQ(AddressOf("127.0.0.1:5000"), "127.0.0.1");
  // The brackets go too, and the colons inside them do not count as the port's.
  EXPECT_EQ(AddressOf("[::1]:5000"), "::1");
  EXPECT_EQ(AddressOf("?"), "?");
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
