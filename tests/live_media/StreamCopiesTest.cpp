/*
 * Clones packets through the service and checks that a copy is separate memory holding the same
 * bytes. Copies are raw pointers, so the tests hand them back through ClearStream or
 * ClearStreamList.
 */
#include <gtest/gtest.h>

#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::InspectableService;
using TestSupport::MakeId;
using TestSupport::PacketBytes;

TEST(StreamCopies, ACopyIsTheWholePacketByteForByte) {
  InspectableService service;
  // 0 covers a packet with no payload, and 70000 exceeds 65535, so a length cut to 16 bits would
  // show up.
  for (uint32_t payload : {0u, 1u, 1200u, 70000u}) {
    PacketBytes packet(AudioKind, MakeId(1), 0, payload, payload + 5);
    Stream* copy = service.CloneStream(packet.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, packet.get());
    EXPECT_TRUE(TestSupport::SameBytes(copy, packet))
        << "payload " << payload << ", opaque header bytes included";
    service.ClearStream(copy);
  }
}

TEST(StreamCopies, ClearStreamListReleasesEveryCopyAndEmptiesTheList) {
  InspectableService service;
  StreamList list;
  // Clearing an already empty list must leave it empty.
  service.ClearStreamList(list);
  EXPECT_TRUE(list.empty());
  PacketBytes packet(VideoKind, MakeId(1), 0, 64, 1);
  for (int i = 0; i < 3; ++i) list.push_back(service.CloneStream(packet.get()));
  service.ClearStreamList(list);  // leaks would show under the sanitizers
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace Halvex
