// Retrieval of a video stream's current group, and the caps that bound it.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/RecordingObserver.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::MakeId;
using TestSupport::ObservedCall;
using TestSupport::PacketBytes;
using TestSupport::ReleaseCopies;
using TestSupport::ServiceFixture;
using TestSupport::TagOf;
using Tags = std::vector<uint32_t>;

// Drives the service's video path end to end through one fixture: packets are pushed, the worker
// thread shows them to the observer in passes, and the group kept for the stream is then fetched
// as copies. Tests that need several packets in one pass push them while holding the service lock,
// and wait for the worker only after letting it go. Each packet carries a tag, so groups and
// observer calls are compared as lists of tags.
Tags TagsOf(const StreamList& list) {
  Tags tags;
  for (const Stream* p : list) tags.push_back(TagOf(p));
  return tags;
}

class BufferedVideo : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from Drain only; the calling test goes on after it.
  void Drain(uint8_t kind, const StreamId& stream) {
    ASSERT_TRUE(f.service.WaitUntilHandled(kind, stream));
  }
  // Fetches the group's tags; the copies are released.
  int Fetch(Tags* tags) {
    // Starts from an empty list on purpose: with entries already in it, a stream without data
    // would answer Ok instead of NoData.
    StreamList group;
    const int result = f.service.GetBufferedVideoStream(id, group);
    *tags = TagsOf(group);
    // The list points at the copies, so the tags have to be read before this.
    ReleaseCopies(group);
    return result;
  }
  std::vector<Tags> VideoCalls() { return f.observer.VideoCalls(); }

  ServiceFixture f;
  const StreamId id = MakeId(8);
};

TEST_F(BufferedVideo, UnknownAndAudioOnlyIdsAreNotFound) {
  ASSERT_EQ(f.Push(AudioKind, id, 0, 1), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(1));
  StreamList group;
  EXPECT_EQ(f.service.GetBufferedVideoStream(id, group), StreamNotFound);
  EXPECT_EQ(f.service.GetBufferedVideoStream(MakeId(9), group), StreamNotFound);
  EXPECT_TRUE(group.empty());
}

TEST_F(BufferedVideo, AStreamWhosePacketsStillWaitHasNoDataYet) {
  // Holding the lock keeps the worker from taking the packet, so NoData does not depend on timing.
  CsLocker hold(f.service.ServiceLock());
  ASSERT_EQ(f.Push(VideoKind, id, KeyFrameType, 1), Ok);
  StreamList group;
  EXPECT_EQ(f.service.GetBufferedVideoStream(id, group), NoData);
  EXPECT_TRUE(group.empty());
  // With entries already in the caller's list the answer is Ok and the list
  // is left as it was.
  PacketBytes mine(VideoKind, id, 0, 4, 70);
  group.push_back(f.service.CloneStream(mine.get()));
  group.push_back(f.service.CloneStream(mine.get()));
  // Copies the pointers, not the packets, so the comparison below shows that the very same entries
  // are still there.
  const StreamList before = group;
  EXPECT_EQ(f.service.GetBufferedVideoStream(id, group), Ok);
  EXPECT_EQ(group, before);
  ReleaseCopies(group);
}

TEST_F(BufferedVideo, CopiesTheGroupInOrderByteForByteAfterTheCallersEntries) {
  std::vector<std::unique_ptr<PacketBytes>> sent;
  {
    CsLocker hold(f.service.ServiceLock());
    for (uint32_t tag = 1; tag <= 3; ++tag) {
      // PacketBytes takes the payload size before the tag, the reverse of Push. The payloads of
      // 100, 200 and 300 bytes differ, so swapped or cut packets would not match.
      sent.push_back(std::make_unique<PacketBytes>(
          VideoKind, id, tag == 1 ? KeyFrameType : 0, 100 * tag, tag));
      ASSERT_EQ(f.service.PushStream(sent.back()->get()), Ok);
    }
  }
  ASSERT_TRUE(f.observer.WaitForTag(3));
  StreamList group;
  PacketBytes mine(VideoKind, id, 0, 4, 70);
  group.push_back(f.service.CloneStream(mine.get()));
  ASSERT_EQ(f.service.GetBufferedVideoStream(id, group), Ok);
  ASSERT_EQ(group.size(), 4u);
  auto at = group.begin();
  EXPECT_EQ(TagOf(*at), 70u);
  for (const auto& packet : sent) {
    // The step comes before the read, which skips the caller's entry 70 and compares the three
    // copies behind it.
    EXPECT_TRUE(TestSupport::SameBytes(*++at, *packet));
  }
  ReleaseCopies(group);
  Tags again;
  EXPECT_EQ(Fetch(&again), Ok);
  EXPECT_EQ(again, (Tags{1, 2, 3})) << "the service's group is unchanged";
}

TEST_F(BufferedVideo, AfterStopEveryIdIsNotFound) {
  ASSERT_EQ(f.Push(VideoKind, id, KeyFrameType, 1), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(1));
  f.service.Stop();
  Tags tags;
  EXPECT_EQ(Fetch(&tags), StreamNotFound);
}

TEST_F(BufferedVideo, AGroupPastItsByteCapIsDroppedUntilTheNextKeyFrame) {
  // Packets of 1 MiB: the 40th would take the group past 40 MiB.
  constexpr uint32_t Payload = 1u << 20;
  // The header counts too, so 40 MiB divided by slightly more than 1 MiB falls just short of 40
  // and rounds down to 39.
  const uint32_t fit = static_cast<uint32_t>(
      LiveMediaService::MaxBufferedBytes / (Payload + StreamHeaderSize));
  f.service.SetObserver(nullptr);  // no need to record 39 large groups
  for (uint32_t tag = 1; tag <= fit; ++tag) {
    while (f.Push(VideoKind, id, tag == 1 ? KeyFrameType : 0, tag, Payload) ==
           QueueFull) {
      std::this_thread::yield();
    }
  }
  // With no observer set there is no tag to wait for. The fill must be handled before the observer
  // returns, or its passes would add to the calls counted below.
  Drain(VideoKind, id);
  Tags tags;
  ASSERT_EQ(Fetch(&tags), Ok);
  EXPECT_EQ(tags.size(), fit);
  f.service.SetObserver(&f.observer);

  // A pass that adds one packet that fits and one that does not: what the
  // pass added is shown with the group before the group goes.
  {
    CsLocker hold(f.service.ServiceLock());
    ASSERT_EQ(f.Push(VideoKind, id, 0, 1000, 1), Ok);
    ASSERT_EQ(f.Push(VideoKind, id, 0, 1001, Payload), Ok);
  }
  ASSERT_TRUE(f.observer.WaitForTag(1001));
  std::vector<Tags> calls = VideoCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The 39 packets of the fill plus 1000, whose single byte still fits, make 40.
  EXPECT_EQ(calls[0].size(), fit + 1);
  EXPECT_EQ(calls[0].back(), 1000u);
  EXPECT_EQ(calls[1], (Tags{1001}));
  // The stream itself is still known, hence NoData and not StreamNotFound.
  EXPECT_EQ(Fetch(&tags), NoData);

  // While dropped, each pass shows only its own packets.
  {
    CsLocker hold(f.service.ServiceLock());
    ASSERT_EQ(f.Push(VideoKind, id, 0, 1002), Ok);
    ASSERT_EQ(f.Push(VideoKind, id, 0, 1003), Ok);
  }
  ASSERT_TRUE(f.observer.WaitForTag(1003));
  EXPECT_EQ(VideoCalls().back(), (Tags{1002, 1003}));
  EXPECT_EQ(Fetch(&tags), NoData);

  // The next key frame starts a normal group; loose packets before it in
  // the same pass are shown first.
  {
    CsLocker hold(f.service.ServiceLock());
    ASSERT_EQ(f.Push(VideoKind, id, 0, 1004), Ok);
    ASSERT_EQ(f.Push(VideoKind, id, KeyFrameType, 1005), Ok);
    ASSERT_EQ(f.Push(VideoKind, id, 0, 1006), Ok);
  }
  ASSERT_TRUE(f.observer.WaitForTag(1006));
  calls = VideoCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], (Tags{1004}));
  EXPECT_EQ(calls.back(), (Tags{1005, 1006}));
  ASSERT_EQ(Fetch(&tags), Ok);
  EXPECT_EQ(tags, (Tags{1005, 1006}));
}

TEST_F(BufferedVideo, AGroupPastItsPacketCapIsDropped) {
  f.service.SetObserver(nullptr);
  for (uint32_t tag = 1; tag <= LiveMediaService::MaxBufferedPackets; ++tag) {
    // Empty payloads keep the bytes low, so that the packet cap is the one reached.
    while (f.Push(VideoKind, id, tag == 1 ? KeyFrameType : 0, tag, 0) ==
           QueueFull) {
      std::this_thread::yield();
    }
  }
  Drain(VideoKind, id);
  f.service.SetObserver(&f.observer);
  const uint32_t over = LiveMediaService::MaxBufferedPackets + 1;
  ASSERT_EQ(f.Push(VideoKind, id, 0, over, 0), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(over));
  // Nothing was added to the group in this pass, so the old group is not shown again, unlike in
  // the byte cap test, where 1000 went in first.
  EXPECT_EQ(VideoCalls(), (std::vector<Tags>{{over}}))
      << "the full group was shown before; only the new packet now";
  Tags tags;
  EXPECT_EQ(Fetch(&tags), NoData);
  ASSERT_EQ(f.Push(VideoKind, id, KeyFrameType, over + 1, 0), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(over + 1));
  ASSERT_EQ(Fetch(&tags), Ok);
  EXPECT_EQ(tags, (Tags{over + 1}));
}

}  // namespace
}  // namespace Halvex
