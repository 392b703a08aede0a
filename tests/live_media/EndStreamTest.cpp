// Ending a stream: what was accepted is still handed on, then the stream is
// gone, and the same id starts afresh.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/RecordingObserver.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::MakeId;
using TestSupport::ObservedCall;
using TestSupport::ReleaseCopies;
using TestSupport::ServiceFixture;
using TestSupport::TagOf;
using Tags = std::vector<uint32_t>;

// The tags of each call of one kind for one stream, in call order.
std::vector<Tags> CallsOf(const std::vector<ObservedCall>& calls, bool video,
                          const StreamId& id) {
  std::vector<Tags> result;
  for (const ObservedCall& call : calls) {
    if (call.video == video && call.id == id) result.push_back(call.tags);
  }
  return result;
}

int Fetch(ServiceFixture& f, const StreamId& id, Tags* tags) {
  StreamList group;
  const int result = f.service.GetBufferedVideoStream(id, group);
  tags->clear();
  for (const Stream* p : group) tags->push_back(TagOf(p));
  ReleaseCopies(group);
  return result;
}

TEST(LiveMediaServiceEndStream, AnswersByWhichKindsHaveTheId) {
  ServiceFixture f;
  const StreamId videoOnly = MakeId(1), audioOnly = MakeId(2), both = MakeId(3);
  ASSERT_EQ(f.Push(VideoKind, videoOnly, KeyFrameType, 1), Ok);
  ASSERT_EQ(f.Push(AudioKind, audioOnly, 0, 2), Ok);
  ASSERT_EQ(f.Push(VideoKind, both, KeyFrameType, 3), Ok);
  ASSERT_EQ(f.Push(AudioKind, both, 0, 4), Ok);
  ASSERT_EQ(f.Push(VideoKind, MakeId(3, 1), KeyFrameType, 5), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(5));

  struct Case {
    const char* what;
    StreamId id;
    int expected;
  };
  const Case cases[] = {
      {"a video stream", videoOnly, Ok},
      {"an audio stream", audioOnly, Ok},
      {"a video and an audio stream", both, Ok},
      {"the same id again", both, StreamNotFound},
      {"an id never pushed", MakeId(9), StreamNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.service.EndStream(c.id), c.expected);
    EXPECT_FALSE(f.service.HasRecord(VideoKind, c.id));
    EXPECT_FALSE(f.service.HasRecord(AudioKind, c.id));
    Tags tags;
    EXPECT_EQ(Fetch(f, c.id, &tags), StreamNotFound);
  }
  Tags sibling;
  EXPECT_EQ(Fetch(f, MakeId(3, 1), &sibling), Ok) << "another subId lives on";
  EXPECT_EQ(sibling, Tags{5});
}

TEST(LiveMediaServiceEndStream, HandsOnWhatWaitedThenStartsTheIdAfresh) {
  ServiceFixture f;
  const StreamId id = MakeId(4);
  {
    // Everything here waits for the worker, which cannot start a half while
    // the lock is held: the end overtakes no accepted packet.
    CsLocker hold(f.service.ServiceLock());
    ASSERT_EQ(f.Push(VideoKind, id, KeyFrameType, 1), Ok);
    ASSERT_EQ(f.Push(VideoKind, id, 0, 2), Ok);
    ASSERT_EQ(f.Push(AudioKind, id, 0, 3), Ok);
    ASSERT_EQ(f.service.EndStream(id), Ok);
    Tags tags;
    EXPECT_EQ(Fetch(f, id, &tags), StreamNotFound);
    ASSERT_EQ(f.Push(VideoKind, id, 0, 4), Ok);
    ASSERT_EQ(f.Push(AudioKind, id, 0, 5), Ok);
  }
  ASSERT_TRUE(f.observer.WaitForTag(4));
  ASSERT_TRUE(f.observer.WaitForTag(5));
  const auto calls = f.observer.Calls();
  // The new stream's group does not continue the old one.
  EXPECT_EQ(CallsOf(calls, true, id), (std::vector<Tags>{{1, 2}, {4}}));
  EXPECT_EQ(CallsOf(calls, false, id), (std::vector<Tags>{{3}, {5}}));
  Tags group;
  EXPECT_EQ(Fetch(f, id, &group), Ok);
  EXPECT_EQ(group, Tags{4});

  // Ended with nothing waiting: the group goes at once.
  ASSERT_EQ(f.service.EndStream(id), Ok);
  EXPECT_EQ(Fetch(f, id, &group), StreamNotFound);
  EXPECT_EQ(f.service.RecordCount(), 0u);
}

TEST(LiveMediaServiceEndStream, EndsTheStreamOfTheCallbackThatCallsIt) {
  ServiceFixture f;
  const StreamId id = MakeId(5);
  std::atomic<int> endResult{-1}, fetchResult{-1}, audioEndResult{-1};
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.video && call.tags == Tags{1, 2}) {
      // Mid-pass: the key frame 3 that ended this group is still to come.
      endResult = f.service.EndStream(id);
      StreamList group;
      fetchResult = f.service.GetBufferedVideoStream(id, group);
      ReleaseCopies(group);
    }
    if (!call.video && call.tags.front() == 10) {
      audioEndResult = f.service.EndStream(MakeId(6));
    }
  };
  {
    CsLocker hold(f.service.ServiceLock());
    ASSERT_EQ(f.Push(VideoKind, id, KeyFrameType, 1), Ok);
    ASSERT_EQ(f.Push(VideoKind, id, 0, 2), Ok);
    ASSERT_EQ(f.Push(VideoKind, id, KeyFrameType, 3), Ok);
    ASSERT_EQ(f.Push(AudioKind, MakeId(6), 0, 10), Ok);
  }
  // The worker calls the hook after recording a call, so a hook is done
  // once a later call of the worker has been recorded.
  ASSERT_TRUE(f.observer.WaitForTag(3));
  ASSERT_TRUE(f.observer.WaitForTag(10));
  ASSERT_EQ(f.Push(VideoKind, id, 0, 4), Ok);
  ASSERT_EQ(f.Push(AudioKind, MakeId(6), 0, 11), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(4));
  ASSERT_TRUE(f.observer.WaitForTag(11));
  EXPECT_EQ(endResult.load(), Ok);
  EXPECT_EQ(fetchResult.load(), StreamNotFound);
  EXPECT_EQ(audioEndResult.load(), Ok);
  const auto calls = f.observer.Calls();
  EXPECT_EQ(CallsOf(calls, true, id), (std::vector<Tags>{{1, 2}, {3}, {4}}));
  EXPECT_EQ(CallsOf(calls, false, MakeId(6)), (std::vector<Tags>{{10}, {11}}));
}

TEST(LiveMediaServiceEndStream, FindsNothingOnceStopped) {
  ServiceFixture f;
  ASSERT_EQ(f.Push(VideoKind, MakeId(7), KeyFrameType, 1), Ok);
  f.service.Stop();
  EXPECT_EQ(f.service.EndStream(MakeId(7)), StreamNotFound);
}

}  // namespace
}  // namespace Halvex
