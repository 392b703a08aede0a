/*
 * Checks low-latency HLS from the reload rules up to the HTTP answers, with no media and no
 * network. DecideReload, the query parser and the file names are tested as plain functions on
 * values. The window tests then push dummy parts through HlsWindow and look at what it keeps and
 * what its playlist says. The last tests put AnswerHls on top of such a window and check status,
 * caching, waiting and signed addresses. Segments are numbered from 1 in a new window, parts and
 * init sections from 0.
 */
#include "HlsPlaylist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HlsHttp.h"
#include "HlsWindow.h"

namespace Halvex {
namespace Server {
namespace {

// `parts` counts the parts of the last segment, so its newest part has the index parts - 1. A
// position built here always has `any` set; the case with nothing published uses a default
// HlsPosition instead.
HlsPosition At(uint64_t first, uint64_t last, uint64_t parts,
               bool complete = false, bool ended = false) {
  HlsPosition position;
  position.any = true;
  position.firstMsn = first;
  position.lastMsn = last;
  position.lastParts = parts;
  position.lastComplete = complete;
  position.ended = ended;
  return position;
}

// A negative number means that the parameter is absent from the request. The value is then left at
// 0, and only the has flags tell this from a real 0.
HlsReloadRequest Ask(int64_t msn, int64_t part = -1) {
  HlsReloadRequest request;
  request.hasMsn = msn >= 0;
  request.msn = msn >= 0 ? static_cast<uint64_t>(msn) : 0;
  request.hasPart = part >= 0;
  request.part = part >= 0 ? static_cast<uint64_t>(part) : 0;
  return request;
}

TEST(HlsReload, DecidesEachRequestByTheWindowsPosition) {
  struct Case {
    const char* label;
    HlsPosition position;
    HlsReloadRequest request;
    HlsReload expected;
  };
  // The window holds segments 10..14; 14 is being built and has 3 parts.
  const HlsPosition live = At(10, 14, 3);
  // With 3 parts in segment 14, part 2 is the newest and part 3 the one to wait for. Asking for 14
  // without a part waits until the whole segment is done. A request may run at most two segments
  // ahead: 16 waits, 17 is refused. An ended stream is answered at once even for 900, since
  // waiting would bring nothing, so the end must be looked at before the distance.
  const Case cases[] = {
      {"no query", live, Ask(-1), HlsReload::Now},
      {"a part without a segment", live, Ask(-1, 2), HlsReload::BadRequest},
      {"a part that exists", live, Ask(14, 2), HlsReload::Now},
      {"the next part", live, Ask(14, 3), HlsReload::Wait},
      {"the segment being built, whole", live, Ask(14), HlsReload::Wait},
      {"a complete segment", live, Ask(13), HlsReload::Now},
      {"a part a complete segment never had", live, Ask(13, 9), HlsReload::Now},
      {"two segments ahead", live, Ask(16, 0), HlsReload::Wait},
      {"three segments ahead", live, Ask(17), HlsReload::BadRequest},
      {"far in the future", live, Ask(1000000), HlsReload::BadRequest},
      {"a part index no segment has", live, Ask(14, MaxHlsPartsPerSegment),
       HlsReload::BadRequest},
      {"before the window", live, Ask(3, 1), HlsReload::Now},
      {"an ended stream, ahead", At(10, 14, 3, true, true), Ask(15, 0),
       HlsReload::Now},
      {"an ended stream, far ahead", At(10, 14, 3, true, true), Ask(900),
       HlsReload::Now},
      {"nothing published yet", HlsPosition{}, Ask(0, 0), HlsReload::Wait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideReload(c.position, c.request), c.expected) << c.label;
  }
}

TEST(HlsReload, ReadsOnlyWellFormedQueries) {
  struct Case {
    const char* query;
    bool ok;
    int64_t msn, part;  // -1: absent
  };
  // Order is free and unknown keys are skipped, but a number has one spelling: no sign, exponent
  // or leading zero. A repeated key is refused rather than one of the two being picked. The last
  // number would fit in an unsigned 64-bit integer and is refused all the same.
  const Case cases[] = {
      {"", true, -1, -1},
      {"_HLS_msn=5", true, 5, -1},
      {"_HLS_msn=5&_HLS_part=0", true, 5, 0},
      {"player=hls&_HLS_part=3&_HLS_msn=12", true, 12, 3},
      {"_HLS_msn=", false, 0, 0},
      {"_HLS_msn", false, 0, 0},
      {"_HLS_msn=05", false, 0, 0},
      {"_HLS_msn=-1", false, 0, 0},
      {"_HLS_msn=1e3", false, 0, 0},
      {"_HLS_msn=1&_HLS_msn=2", false, 0, 0},
      {"_HLS_msn=9999999999999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    HlsReloadRequest request;
    ASSERT_EQ(ParseReloadQuery(c.query, request), c.ok) << c.query;
    // What a refused query leaves in `request` is not specified here, so it is not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(request.hasMsn, c.msn >= 0) << c.query;
    EXPECT_EQ(request.hasPart, c.part >= 0) << c.query;
    if (c.msn >= 0) {
      EXPECT_EQ(request.msn, static_cast<uint64_t>(c.msn)) << c.query;
    }
    if (c.part >= 0) {
      EXPECT_EQ(request.part, static_cast<uint64_t>(c.part)) << c.query;
    }
  }
}

// Names are built and parsed by two functions that must agree, so one name is taken through both
// and also compared with its literal text.
TEST(HlsFileNames, RoundTripAndRefuseAnythingElse) {
  HlsFile part;
  part.kind = HlsFile::Kind::Part;
  part.epoch = "0badf00d";
  part.msn = 42;
  part.part = 7;
  HlsFile parsed;
  ASSERT_TRUE(ParseHlsFileName(HlsFileName(part), parsed));
  EXPECT_EQ(HlsFileName(part), "part-0badf00d-42-7.m4s");
  EXPECT_EQ(parsed.kind, HlsFile::Kind::Part);
  EXPECT_EQ(parsed.epoch, "0badf00d");
  EXPECT_EQ(parsed.msn, 42u);
  EXPECT_EQ(parsed.part, 7u);
  ASSERT_TRUE(ParseHlsFileName("init-0badf00d-0.mp4", parsed));
  EXPECT_EQ(parsed.kind, HlsFile::Kind::Init);
  ASSERT_TRUE(ParseHlsFileName("seg-0badf00d-3.m4s", parsed));
  EXPECT_EQ(parsed.kind, HlsFile::Kind::Segment);
  EXPECT_EQ(parsed.msn, 3u);
  // Each name breaks one rule: the extension must fit the kind, the epoch is eight lowercase hex
  // digits, numbers have no leading zero and a bounded length, and a part has two numbers where a
  // segment has one. The path with dots shows that nothing but an epoch is accepted in that place.
  for (const char* bad :
       {"seg-0badf00d-3.mp4", "seg-0BADF00D-3.m4s", "seg-0badf0-3.m4s",
        "seg-0badf00d-03.m4s", "seg-0badf00d-3-1.m4s", "part-0badf00d-3.m4s",
        "part-0badf00d-3-.m4s", "seg-0badf00d-1234567890123456789.m4s",
        "seg-../../x-1.m4s", "index.m3u8", ""}) {
    EXPECT_FALSE(ParseHlsFileName(bad, parsed)) << bad;
  }
}

// The content is all zeros: these tests depend on sizes only, as the window does not need real
// media.
HlsBytes Bytes(size_t size) {
  return std::make_shared<const std::vector<unsigned char>>(size, 0);
}

// Builds `segments` segments of five 0.2 s parts of 100 bytes each.
void AddSegments(HlsWindow& window, int segments) {
  for (int s = 0; s < segments; ++s) {
    // Both flags are set on a segment's first part only, and that part opens the segment. A
    // segment counts as whole once the next one opens or the window ends, so after this loop the
    // last one is still being built, though it has all five parts.
    for (int p = 0; p < 5; ++p) window.AddPart(Bytes(100), 0.2, p == 0, p == 0);
  }
}

TEST(HlsWindow, KeepsTheNewestWholeSegmentsAndLetsOlderFilesGo) {
  HlsWindow window(3, 0.2);
  uint64_t version = 0;
  window.BeginInit(Bytes(10));
  AddSegments(window, 1);
  EXPECT_FALSE(window.Playlist(version))
      << "no target duration before a segment is whole";
  AddSegments(window, 5);  // 1..5 whole, 6 being built
  // The window of 3 counts whole segments: 3, 4 and 5 are kept, plus 6 being built.
  const HlsPosition position = window.Position();
  EXPECT_EQ(position.firstMsn, 3u);
  EXPECT_EQ(position.lastMsn, 6u);
  EXPECT_EQ(position.lastParts, 5u);
  // Four segments of 5 * 100 bytes; the 10 bytes of the init section are not counted.
  EXPECT_EQ(window.HeldBytes(), 4u * 500);
  EXPECT_FALSE(window.Part(2, 4)) << "left the window";
  EXPECT_TRUE(window.Segment(2).empty());
  EXPECT_TRUE(window.Part(3, 0));
  EXPECT_EQ(window.Segment(5).size(), 5u);
  EXPECT_TRUE(window.Segment(6).empty()) << "not whole yet";
  EXPECT_FALSE(window.Part(6, 5));
  // Segment 6 has parts 0 to 4, so 5 is the only index that counts as next.
  EXPECT_TRUE(window.IsNextPart(6, 5));
  EXPECT_FALSE(window.IsNextPart(6, 6));
  EXPECT_TRUE(window.Init(0));

  const std::string text = *window.Playlist(version);
  const std::string epoch = window.Epoch();
  // Five parts of 0.2 s make a segment of 1 s, hence the target duration. The hold-back below is
  // three parts, 3 * 0.2 = 0.6 s.
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:3\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=0.600\n"),
      std::string::npos);
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"init-" + epoch + "-0.mp4\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("#EXTINF:1.000,\nseg-" + epoch + "-5.m4s\n"),
            std::string::npos);
  EXPECT_NE(text.find("#EXT-X-PART:DURATION=0.200,URI=\"part-" + epoch +
                      "-6-0.m4s\",INDEPENDENT=YES\n"),
            std::string::npos);
  EXPECT_NE(text.find("#EXT-X-PART:DURATION=0.200,URI=\"part-" + epoch +
                      "-6-1.m4s\"\n"),
            std::string::npos);
  EXPECT_EQ(text.find("part-" + epoch + "-3-"), std::string::npos)
      << "parts are listed for the last three target durations only";
  // The hint names a part that does not exist yet, the same one that IsNextPart accepts, so a
  // player may ask for it early and be held until it comes.
  EXPECT_NE(text.find("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"part-" + epoch +
                      "-6-5.m4s\"\n"),
            std::string::npos);
  EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos);
  // The date comes from the clock, so only the first two digits of the year are compared.
  EXPECT_NE(text.find("#EXT-X-PROGRAM-DATE-TIME:20"), std::string::npos);
}

TEST(HlsWindow, MarksANewPublisherWithADiscontinuityAndEndsAtOnce) {
  HlsWindow window(2, 0.2);
  uint64_t version = 0;
  window.BeginInit(Bytes(10));
  AddSegments(window, 2);
  int changes = 0;
  ASSERT_TRUE(window.WhenChanged([&] { ++changes; }));
  // Ending also completes segment 2, which no later segment would have closed, and calls the
  // waiting callback so that held requests can be answered.
  window.End();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(window.Position().ended);
  EXPECT_TRUE(window.Position().lastComplete);
  std::string text = *window.Playlist(version);
  EXPECT_NE(text.find("#EXT-X-ENDLIST\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("PRELOAD-HINT"), std::string::npos);
  EXPECT_FALSE(window.IsNextPart(3, 0));

  // The publisher comes back: numbering goes on after a discontinuity.
  window.BeginInit(Bytes(10));
  // Segments 1 and 2 came from the first publisher, so this one is 3. It refers to init section 1,
  // while the older two still need section 0.
  AddSegments(window, 1);
  text = *window.Playlist(version);
  const std::string epoch = window.Epoch();
  EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_NE(text.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-" + epoch +
                      "-1.mp4\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(window.Position().lastMsn, 3u);
  // Once the discontinuity slides out, the sequence counts it.
  AddSegments(window, 3);
  // Segments 4 and 5 are now whole and 6 is being built. Segment 3, which carried the
  // discontinuity, has left the window.
  text = *window.Playlist(version);
  EXPECT_NE(text.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos)
      << text;
  // The line break is part of the search: without it the DISCONTINUITY-SEQUENCE tag would match
  // too.
  EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY\n"), std::string::npos);
  EXPECT_FALSE(window.Init(0))
      << "no segment needs the first init section any more";
  EXPECT_TRUE(window.Init(1));
}

TEST(HlsHttp, AnswersEachFileWithItsStatusCachingAndWait) {
  auto window = std::make_shared<HlsWindow>(2, 0.2);
  window->BeginInit(Bytes(10));
  AddSegments(*window, 4);  // 2 and 3 whole, 4 being built with 5 parts
  const std::string e = window->Epoch();
  struct Case {
    std::string file, query;
    int status;
    const char* cacheControl;  // prefix
    bool wait;
    size_t bodyBytes;  // 0: not checked
  };
  // A status of 0 goes with a wait, when there is no answer yet. A missing file that may still
  // appear, such as segment 4 or its part 6, must not be stored, or a cache would go on hiding it
  // after it arrives. Part 5 of segment 3 can never come, because that segment closed with five
  // parts, so its 404 may be kept for a minute.
  const Case cases[] = {
      {"index.m3u8", "", 200, "public, max-age=1", false, 0},
      {"index.m3u8", "_HLS_msn=4&_HLS_part=4", 200, "public, max-age=", false,
       0},
      {"index.m3u8", "_HLS_msn=4&_HLS_part=5", 0, "", true, 0},
      {"index.m3u8", "_HLS_msn=10", 400, "no-store", false, 0},
      {"index.m3u8", "_HLS_part=1", 400, "no-store", false, 0},
      {"index.m3u8", "_HLS_msn=x", 400, "no-store", false, 0},
      {"index.m3u8", "_HLS_msn=0", 200, "public, max-age=", false, 0},
      {"init-" + e + "-0.mp4", "", 200, "public, max-age=86400, immutable",
       false, 10},
      {"seg-" + e + "-3.m4s", "", 200, "public, max-age=86400, immutable",
       false, 500},
      {"seg-" + e + "-4.m4s", "", 404, "no-store", false, 0},
      {"seg-" + e + "-1.m4s", "", 404, "no-store", false, 0},
      {"part-" + e + "-4-4.m4s", "", 200, "public, max-age=86400, immutable",
       false, 100},
      {"part-" + e + "-4-5.m4s", "", 0, "", true, 0},
      {"part-" + e + "-4-6.m4s", "", 404, "no-store", false, 0},
      {"part-" + e + "-1-0.m4s", "", 404, "public, max-age=60", false, 0},
      {"part-" + e + "-3-5.m4s", "", 404, "public, max-age=60", false, 0},
      {"part-00000000-4-4.m4s", "", 404, "no-store", false, 0},
      {"index.txt", "", 404, "no-store", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + "?" + c.query);
    const HlsAnswer answer = AnswerHls(window, c.file, c.query, "", false);
    EXPECT_EQ(answer.wait, c.wait);
    if (c.wait) {
      // The caller holds the request for this long and then asks again with the last argument
      // true, which must not lead to another wait.
      EXPECT_GT(answer.waitSeconds, 0);
      // Once the wait runs out: the playlist as it stands, not stored; the
      // hinted part that never came, 404.
      const HlsAnswer late = AnswerHls(window, c.file, c.query, "", true);
      EXPECT_FALSE(late.wait);
      EXPECT_EQ(late.status, c.file == "index.m3u8" ? 200 : 404);
      EXPECT_EQ(late.cacheControl,
                c.file == "index.m3u8" ? "no-cache" : "no-store");
      continue;
    }
    EXPECT_EQ(answer.status, c.status);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(answer.cacheControl.rfind(c.cacheControl, 0), 0u)
        << answer.cacheControl;
    if (c.bodyBytes > 0) {
      EXPECT_EQ(HlsBodySize(answer), c.bodyBytes);
    }
    if (answer.status == 200) {
      ASSERT_FALSE(answer.etag.empty());
      // The window has not changed in between, so sending the tag back must give 304 without a
      // body, for playlists as well as media files.
      const HlsAnswer again =
          AnswerHls(window, c.file, c.query, answer.etag, false);
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(HlsBodySize(again), 0u);
    }
  }
  EXPECT_EQ(AnswerHls(nullptr, "index.m3u8", "", "", false).status, 404);

  // An ended stream answers a blocking reload at once.
  window->End();
  // On a live stream this request, one segment past the last, would wait.
  const HlsAnswer ended =
      AnswerHls(window, "index.m3u8", "_HLS_msn=5&_HLS_part=0", "", false);
  EXPECT_FALSE(ended.wait);
  EXPECT_EQ(ended.status, 200);
  EXPECT_NE(ended.text->find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST(HlsHttp, PassesASignatureOnToEveryUriAndCachesNoLongerThanIt) {
  auto window = std::make_shared<HlsWindow>(2, 0.2);
  window->BeginInit(Bytes(10));
  AddSegments(*window, 3);
  HlsTicket ticket;
  ticket.query = "expires=1000&token=ab12";
  ticket.expires = "1000";
  ticket.expiresAt = 1000;
  ticket.now = 990;
  const HlsAnswer plain = AnswerHls(window, "index.m3u8", "", "", false);
  const HlsAnswer withTicket =
      AnswerHls(window, "index.m3u8", "", "", false, ticket);
  ASSERT_EQ(withTicket.status, 200);
  // Signed and plain playlists need different tags; otherwise a client could get a 304 and go on
  // using addresses with the wrong query.
  EXPECT_NE(withTicket.etag, plain.etag) << "the body differs";
  // Every URI of the plain playlist, signed, and nothing else changed.
  std::string expected = *plain.text;
  for (const char* end : {".mp4", ".m4s"}) {
    // Both extensions are four characters long, so the query goes in at at + 4. The step skips the
    // extension, the question mark and the query, 4 + 1 + 23 = 28 characters here, so the search
    // goes on after the inserted text.
    for (size_t at = 0; (at = expected.find(end, at)) != std::string::npos;
         at += 5 + ticket.query.size())
      expected.insert(at + 4, "?" + ticket.query);
  }
  EXPECT_EQ(*withTicket.text, expected);
  // Makes sure the playlist had a preload hint at all, so that the comparison above covers its
  // address too.
  EXPECT_NE(withTicket.text->find("PRELOAD-HINT:TYPE=PART,URI=\"part-"),
            std::string::npos);

  const std::string e = window->Epoch();
  // The lifetime is what is left of the signature, up to a day: 1000 - 990 gives 10, the moment of
  // expiry gives 0, and 1000 + 100000 = 101000 is cut to 86400.
  const struct {
    int64_t now;
    const char* cacheControl;
  } cases[] = {
      {990, "public, max-age=10, immutable"},
      {1000, "public, max-age=0, immutable"},
      {-100000, "public, max-age=86400, immutable"},  // a day or more left
  };
  for (const auto& c : cases) {
    ticket.now = c.now;
    EXPECT_EQ(AnswerHls(window, "seg-" + e + "-2.m4s", "", "", false, ticket)
                  .cacheControl,
              c.cacheControl);
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
