/*
 * Checks the process-wide media ids, made on several threads and given back on one, and the
 * reference count that decides when a Service is deleted.
 */
#include "Halvex/MediaId.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "Halvex/Service.h"

namespace Halvex {
namespace {

TEST(MediaId, IdsAreNonZeroUniqueAcrossThreadsAndGivenBack) {
  const uint64_t livingBefore = LivingMediaIdCount();
  constexpr int Threads = 4, PerThread = 1000;
  std::vector<std::vector<uint64_t>> made(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // The outer vector is sized beforehand and each thread appends only to its own element, so no
    // lock is needed.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < PerThread; ++i) made[t].push_back(CreateMediaId());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (auto& v : made) all.insert(all.end(), v.begin(), v.end());
  EXPECT_EQ(LivingMediaIdCount(), livingBefore + all.size());
  std::sort(all.begin(), all.end());
  // Sorting puts equal ids side by side and the smallest first, so this and the next check cover
  // the whole set.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_NE(all.front(), 0u);
  for (uint64_t& id : all) {
    DestroyMediaId(id);
    EXPECT_EQ(id, 0u);
    // The first call zeroed the variable; the final count shows that this one took nothing more
    // off.
    DestroyMediaId(id);  // a second give-back through the same variable
  }
  EXPECT_EQ(LivingMediaIdCount(), livingBefore);
}

class CountedService : public Service {
 public:
  explicit CountedService(bool* destroyed) : destroyed_(destroyed) {}
  ~CountedService() override { *destroyed_ = true; }
  int Create() override { return 0; }
  void Destroy() override {}
  int Start() override { return 0; }
  void Stop() override {}

 protected:
  unsigned int OnThreadEntry() override { return 0; }

 private:
  bool* destroyed_;
};

TEST(Service, ReleaseOfTheLastReferenceDeletesTheService) {
  bool destroyed = false;
  Service* service = new CountedService(&destroyed);
  // A new service already holds one reference, hence 2 here and two releases to delete it.
  EXPECT_EQ(service->AddRef(), 2u);
  EXPECT_EQ(service->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(service->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace Halvex
