// The dispatch worker's passes. Each test builds its passes by holding the
// service lock while it pushes: intake does not need it, but the worker
// cannot start a batch meanwhile, so everything pushed under one hold is
// served by one pass per stream.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "support/RecordingObserver.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::MakeId;
using TestSupport::ObservedCall;
using TestSupport::ServiceFixture;
using Tags = std::vector<uint32_t>;

struct Packet {
  uint32_t tag;
  bool key;
};

class LiveMediaWorker : public ::testing::Test {
 protected:
  // Pushes `packets` of the video stream as one pass and waits until the
  // pass has been shown.
  void VideoPass(std::initializer_list<Packet> packets) {
    {
      CsLocker hold(f.service.ServiceLock());
      for (const Packet& p : packets) {
        ASSERT_EQ(f.Push(VideoKind, id, p.key ? KeyFrameType : 0, p.tag), Ok);
      }
    }
    ASSERT_TRUE(f.observer.WaitForTag((packets.end() - 1)->tag));
  }
  std::vector<Tags> VideoCalls() { return f.observer.VideoCalls(); }

  ServiceFixture f;
  const StreamId id = MakeId(4);
};

TEST_F(LiveMediaWorker, PacketsBeforeTheFirstKeyFrameFormTheFirstGroup) {
  VideoPass({{1, false}, {2, false}});
  VideoPass({{3, false}});
  EXPECT_EQ(VideoCalls(), (std::vector<Tags>{{1, 2}, {1, 2, 3}}));
}

TEST_F(LiveMediaWorker, AKeyFrameFirstInAPassEndsTheGroupWithoutACall) {
  VideoPass({{1, true}, {2, false}});
  VideoPass({{3, true}, {4, false}});
  EXPECT_EQ(VideoCalls(), (std::vector<Tags>{{1, 2}, {3, 4}}));
}

TEST_F(LiveMediaWorker, PacketsBeforeAKeyFrameAreShownWithTheOldGroupFirst) {
  VideoPass({{1, true}});  // the earlier group G
  VideoPass({{2, false}, {3, false}, {4, true}});
  EXPECT_EQ(VideoCalls(), (std::vector<Tags>{{1}, {1, 2, 3}, {4}}));
}

TEST_F(LiveMediaWorker, TwoKeyFramesInOnePassShowTheFirstGroupBeforeTheSecond) {
  VideoPass({{1, true}, {2, false}, {3, true}, {4, false}});
  EXPECT_EQ(VideoCalls(), (std::vector<Tags>{{1, 2}, {3, 4}}));
}

TEST_F(LiveMediaWorker, ThreeWaitingAudioPacketsArriveInOneCallOldestFirst) {
  {
    CsLocker hold(f.service.ServiceLock());
    for (uint32_t tag : {1u, 2u, 3u}) {
      ASSERT_EQ(f.Push(AudioKind, id, 0, tag), Ok);
    }
    EXPECT_EQ(f.service.Queue(AudioKind).size(), 1u);
  }
  ASSERT_TRUE(f.observer.WaitForTag(3));
  const auto calls = f.observer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tags, (Tags{1, 2, 3}));
  // The copies stop counting once the worker has finished the pass, a
  // moment after the callback returned.
  EXPECT_TRUE(f.service.WaitUntilHandled(AudioKind, id));
}

TEST_F(LiveMediaWorker, ServesEveryStreamWithWorkOnceWithAllItsCopiesInOrder) {
  // Across streams the worker serves in batches, so only each stream's own
  // order is promised: one call per stream, holding all its waiting copies.
  const StreamId a = MakeId(1), b = MakeId(2), c = MakeId(3);
  {
    CsLocker hold(f.service.ServiceLock());
    ASSERT_EQ(f.Push(VideoKind, b, 0, 1), Ok);
    ASSERT_EQ(f.Push(AudioKind, c, 0, 2), Ok);
    ASSERT_EQ(f.Push(VideoKind, a, 0, 3), Ok);
    ASSERT_EQ(f.Push(AudioKind, a, 0, 4), Ok);
    ASSERT_EQ(f.Push(VideoKind, b, 0, 5), Ok);  // b already has work
    ASSERT_EQ(f.Push(VideoKind, c, 0, 6), Ok);
    ASSERT_EQ(f.Push(AudioKind, c, 0, 7), Ok);
  }
  ASSERT_TRUE(f.observer.WaitForCalls(5));
  const auto calls = f.observer.Calls();
  ASSERT_EQ(calls.size(), 5u);
  std::map<std::pair<bool, StreamId>, Tags> served;
  for (const ObservedCall& call : calls) {
    EXPECT_TRUE(
        served.emplace(std::make_pair(call.video, call.id), call.tags).second)
        << "a stream served twice";
  }
  EXPECT_EQ(served,
            (std::map<std::pair<bool, StreamId>, Tags>{{{true, a}, {3}},
                                                       {{true, b}, {1, 5}},
                                                       {{true, c}, {6}},
                                                       {{false, a}, {4}},
                                                       {{false, c}, {2, 7}}}));
}

TEST_F(LiveMediaWorker, WithoutAnObserverGroupsStillGrowAndRestart) {
  f.service.SetObserver(nullptr);
  auto groupTags = [&] {
    StreamList group;
    f.service.GetBufferedVideoStream(id, group);
    Tags tags;
    for (const Stream* p : group) tags.push_back(TestSupport::TagOf(p));
    TestSupport::ReleaseCopies(group);
    return tags;
  };
  auto passAndDrain = [&](std::initializer_list<Packet> packets) {
    {
      CsLocker hold(f.service.ServiceLock());
      for (const Packet& p : packets) {
        ASSERT_EQ(f.Push(VideoKind, id, p.key ? KeyFrameType : 0, p.tag), Ok);
      }
    }
    ASSERT_TRUE(f.service.WaitUntilHandled(VideoKind, id));
  };
  passAndDrain({{1, true}, {2, false}});
  EXPECT_EQ(groupTags(), (Tags{1, 2}));
  passAndDrain({{3, false}, {4, true}, {5, false}});
  EXPECT_EQ(groupTags(), (Tags{4, 5}));
  // Audio without an observer is released unseen (the leak checkers watch).
  ASSERT_EQ(f.Push(AudioKind, id, 0, 6), Ok);
  ASSERT_TRUE(f.service.WaitUntilHandled(AudioKind, id));
  EXPECT_TRUE(f.observer.Calls().empty());
}

}  // namespace
}  // namespace Halvex
