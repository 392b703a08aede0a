// The host kit against the real service: a joiner that subscribes before it
// fetches is spliced exactly; one that fetches first is seen to miss what
// was forwarded in between; and a follower behind the service's re-shown
// groups forwards every pushed packet once, in push order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Halvex/HostKit/GroupFollower.h"
#include "Halvex/HostKit/JoinSplicer.h"
#include "Halvex/LiveMediaService.h"
#include "tools/HostKitPackets.h"

namespace Halvex {
namespace HostKit {
namespace {

using ::testing::ElementsAre;
using TestSupport::K;
using TestSupport::P;
using TestSupport::PacketShelf;
using TestSupport::TestIdentity;

// Forwards each new packet of the one stream to a subscriber that may join,
// as a host's distribution layer does, and lets the test wait for it.
class ForwardingHost final : public LiveMediaServiceObserver {
 public:
  int OnVideoStream(const StreamId&, StreamList& group) override {
    follower_.Follow(group, [&](const Stream& packet) {
      std::lock_guard<std::mutex> hold(mutex_);
      forwarded_.push_back(identity_(packet));
      if (subscribed_) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&packet);
        live_.emplace_back(bytes, bytes + PacketSize(&packet));
      }
      changed_.notify_all();
    });
    return 0;
  }
  int OnAudioStream(const StreamId&, StreamList&) override { return 0; }

  void Subscribe() {
    std::lock_guard<std::mutex> hold(mutex_);
    subscribed_ = true;
  }
  bool WaitForwarded(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return forwarded_.size() >= count; });
  }
  std::vector<std::vector<unsigned char>> TakeLive() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::move(live_);
  }

 private:
  PacketIdentity identity_ = TestIdentity();
  GroupFollower follower_{TestIdentity()};  // the worker's alone
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> forwarded_;
  bool subscribed_ = false;
  std::vector<std::vector<unsigned char>> live_;
};

class HostKitWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(service_.Create(), Ok);
    service_.SetObserver(&host_);
    ASSERT_EQ(service_.Start(), Ok);
  }
  void TearDown() override {
    service_.Stop();
    service_.SetObserver(nullptr);
    service_.Destroy();
  }

  // Pushes the packets and waits until the host has forwarded `total`.
  void PushAndWait(const std::vector<P>& packets, size_t total) {
    for (const P& p : packets)
      ASSERT_EQ(service_.PushStream(shelf_.Make(p)), Ok);
    ASSERT_TRUE(host_.WaitForwarded(total));
  }

  std::vector<uint64_t> FetchIdentities(JoinSplicer& splicer) {
    StreamList group;
    EXPECT_EQ(service_.GetBufferedVideoStream(StreamId{}, group), Ok);
    splicer.Start(group, true);
    std::vector<uint64_t> identities;
    for (const Stream* packet : group) identities.push_back(identity_(*packet));
    ReleaseStreamList(group);
    return identities;
  }

  std::vector<LiveVerdict> FeedLive(JoinSplicer& splicer) {
    std::vector<LiveVerdict> verdicts;
    for (const auto& copy : host_.TakeLive()) {
      verdicts.push_back(
          splicer.Live(*reinterpret_cast<const Stream*>(copy.data())));
    }
    return verdicts;
  }

  PacketShelf shelf_;
  PacketIdentity identity_ = TestIdentity();
  ForwardingHost host_;
  LiveMediaService service_;
};

TEST_F(HostKitWithService, SubscribingBeforeTheFetchSplicesExactly) {
  JoinSplicer splicer(TestIdentity());
  PushAndWait({K(0), {1}, {2}}, 3);
  host_.Subscribe();
  PushAndWait({{3}, {4}}, 5);  // forwarded between subscription and fetch
  EXPECT_THAT(FetchIdentities(splicer), ElementsAre(0, 1, 2, 3, 4));
  PushAndWait({{5}, K(6), {7}}, 8);

  using LV = LiveVerdict;
  EXPECT_THAT(FeedLive(splicer),
              ElementsAre(LV::AlreadyInGroup, LV::AlreadyInGroup, LV::Next,
                          LV::Next, LV::Next));
  EXPECT_EQ(splicer.Faults().Count(), 0u);
  EXPECT_EQ(splicer.Newest(), 7u);
}

TEST_F(HostKitWithService, FetchingBeforeSubscribingLosesWhatCameBetween) {
  JoinSplicer splicer(TestIdentity());
  PushAndWait({K(0), {1}}, 2);
  EXPECT_THAT(FetchIdentities(splicer), ElementsAre(0, 1));
  PushAndWait({{2}}, 3);  // forwarded to nobody
  host_.Subscribe();
  PushAndWait({{3}}, 4);

  EXPECT_THAT(FeedLive(splicer), ElementsAre(LiveVerdict::Next));
  EXPECT_EQ(splicer.Faults().missing, 1u);
}

// Behind a real service: what the follower takes from the re-shown groups is
// every pushed packet once, in push order, whatever the passes were; and a
// joiner fetching mid-stream gets the group, then exactly the rest.
class FollowingARealService : public ::testing::Test,
                              public LiveMediaServiceObserver {
 protected:
  static constexpr uint64_t Count = 400;
  static constexpr uint64_t KeyEvery = 25;
  static constexpr uint64_t JoinBefore = 237;
  using Identities = std::vector<uint64_t>;

  void SetUp() override {
    ASSERT_EQ(service_.Create(), Ok);
    service_.SetObserver(this);
    ASSERT_EQ(service_.Start(), Ok);
  }
  void TearDown() override {
    service_.Stop();
    service_.SetObserver(nullptr);
    service_.Destroy();
  }

  int OnVideoStream(const StreamId&, StreamList& group) override {
    follower_.Follow(group, [&](const Stream& packet) {
      std::lock_guard<std::mutex> hold(mutex_);
      taken_.push_back(identity_(packet));
      if (splicer_ && splicer_->Live(packet) == LiveVerdict::Next) {
        joined_.push_back(identity_(packet));
      }
    });
    changed_.notify_all();
    return 0;
  }
  int OnAudioStream(const StreamId&, StreamList&) override { return 0; }

  void Push(uint64_t identity) {
    Stream* packet = shelf_.Make({identity, identity % KeyEvery == 0});
    int result;
    while ((result = service_.PushStream(packet)) == QueueFull) {
      std::this_thread::yield();
    }
    ASSERT_EQ(result, Ok);
  }
  bool WaitTaken(uint64_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return taken_.size() >= count; });
  }

  PacketShelf shelf_;
  PacketIdentity identity_ = TestIdentity();
  LiveMediaService service_;
  GroupFollower follower_{TestIdentity()};  // the worker's alone
  std::mutex mutex_;
  std::condition_variable changed_;
  Identities taken_;                      // guarded by mutex_
  Identities joined_;                     // guarded by mutex_
  std::unique_ptr<JoinSplicer> splicer_;  // guarded by mutex_
};

TEST_F(FollowingARealService, TakesEveryPacketOnceAndSplicesAJoinExactly) {
  for (uint64_t identity = 0; identity < JoinBefore; ++identity) Push(identity);
  ASSERT_TRUE(WaitTaken(JoinBefore));
  StreamList group;
  ASSERT_EQ(service_.GetBufferedVideoStream(StreamId{}, group), Ok);
  Identities fetched;
  for (const Stream* packet : group) fetched.push_back(identity_(*packet));
  {
    auto splicer = std::make_unique<JoinSplicer>(TestIdentity());
    splicer->Start(group, true);
    std::lock_guard<std::mutex> hold(mutex_);
    splicer_ = std::move(splicer);
  }
  ReleaseStreamList(group);

  for (uint64_t identity = JoinBefore; identity < Count; ++identity) {
    Push(identity);
  }
  ASSERT_TRUE(WaitTaken(Count));

  Identities all(Count);
  for (uint64_t i = 0; i < Count; ++i) all[i] = i;
  const uint64_t groupStart = JoinBefore - 1 - (JoinBefore - 1) % KeyEvery;
  const Identities expectedGroup(all.begin() + groupStart,
                                 all.begin() + JoinBefore);
  std::lock_guard<std::mutex> hold(mutex_);
  EXPECT_EQ(taken_, all);
  EXPECT_EQ(fetched, expectedGroup);
  EXPECT_EQ(joined_, Identities(all.begin() + JoinBefore, all.end()));
  EXPECT_EQ(splicer_->Faults().Count(), 0u);
}

}  // namespace
}  // namespace HostKit
}  // namespace Halvex
