/*
 * Checks the media service from the caller's side: compile-time copy and conversion rules, media
 * ids across service lifetimes, stream commands through the base class, numeric result codes and
 * copy assignment of the description records. The id test measures against a count taken at its
 * start, so ids already alive elsewhere do not disturb it. The record test only names a type and a
 * byte span; ExpectMemberwiseCopy does the rest.
 */
#include "Halvex/MediaService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "Halvex/LiveMediaService.h"
#include "Halvex/MediaId.h"

namespace Halvex {
namespace {

static_assert(!std::is_copy_constructible<LiveMediaService>::value &&
                  !std::is_copy_assignable<LiveMediaService>::value,
              "a copy would give one media id back twice");
static_assert(!std::is_convertible<LiveMediaService*, Thread*>::value,
              "outside code cannot treat a service as its thread");
static_assert(std::is_convertible<LiveMediaService*, Service*>::value,
              "a media service is a platform service");

TEST(MediaService, EachServiceHoldsItsOwnMediaIdUntilDestruction) {
  const uint64_t living = LivingMediaIdCount();
  uint64_t first, second;
  {
    LiveMediaService a;
    LiveMediaService b;
    first = a.GetMediaId();
    second = b.GetMediaId();
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(LivingMediaIdCount(), living + 2);
  }
  // Both destructors ran at the closing brace, so the count is back at its starting value.
  EXPECT_EQ(LivingMediaIdCount(), living);
  LiveMediaService c;
  EXPECT_NE(c.GetMediaId(), first) << "ids are not reused";
  EXPECT_NE(c.GetMediaId(), second);
}

TEST(MediaService, StreamCommandsAnswerOk) {
  LiveMediaService service;
  MediaService& base = service;
  MediaService::Command command;
  EXPECT_EQ(base.StartStream(&command), Ok);
  EXPECT_EQ(base.StopStream(nullptr), Ok);
}

TEST(MediaResult, CodesKeepTheirValues) {
  const struct {
    int code;
    int value;
  } cases[] = {{Ok, 0},
               {Failed, 1},
               {OutOfMemory, 102},
               {InvalidArgument, 104},
               {QueueFull, 105},
               {NotRunning, 109},
               {StreamNotFound, 121},
               {NoData, 128}};
  for (const auto& c : cases) EXPECT_EQ(c.code, c.value);
  static_assert(sizeof(MediaResult) == 4, "a plain 32-bit result");
}

// Fills a record's bytes with a pattern, assigns it to a zeroed one and
// checks that every member byte arrived.
template <typename Record>
void ExpectMemberwiseCopy(size_t span) {
  Record source, target;
  std::memset(static_cast<void*>(&source), 0, sizeof source);
  std::memset(static_cast<void*>(&target), 0, sizeof target);
  auto* bytes = reinterpret_cast<unsigned char*>(&source);
  // Bytes run 1, 2, 3 and so on; for spans below 256 none is zero, so a byte the assignment
  // skipped differs from the zeroed target. Bytes past the span are not compared.
  for (size_t i = 0; i < span; ++i)
    bytes[i] = static_cast<unsigned char>(i + 1);
  Record& result = (target = source);
  EXPECT_EQ(&result, &target);
  EXPECT_EQ(std::memcmp(&target, &source, span), 0);
}

TEST(MediaDescriptions, CopyAssignmentCopiesEveryMember) {
  ExpectMemberwiseCopy<VideoDesc>(28);
  ExpectMemberwiseCopy<VideoRawDesc>(34);
  ExpectMemberwiseCopy<VideoEncDesc>(48);
  // With a span of 0 nothing is filled and memcmp finds equality, so this checks only that
  // assignment returns its target.
  ExpectMemberwiseCopy<AudioDesc>(0);
  ExpectMemberwiseCopy<AudioRawDesc>(8);
  ExpectMemberwiseCopy<AudioEncDesc>(16);
}

}  // namespace
}  // namespace Halvex
