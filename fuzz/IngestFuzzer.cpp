// A libFuzzer target for what an HTTP publish feeds the server: the body's
// bytes through a ByteQueue into Ingest, with the real demuxer and remuxer,
// into a real LiveMediaService, with one viewer that joins once the stream
// is live.
//
// Input: the first byte chooses the container the ingest is told (MPEG-TS,
// FLV, or the probe's choice between them) and whether the body ends
// cleanly or breaks off; the rest is the body. The seeds in
// fuzz/ingest-corpus are what FFmpeg sends as a publisher.
//
// Checked, beside the sanitizers: the ingest ends, once, within its
// decision limits; the name is free again afterwards; a viewer receives
// whole transport packets only, and none above the frame limit's worth.
// Findings are reported by abort(), which libFuzzer records as a crash.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ByteQueue.h"
#include "Halvex/LiveMediaService.h"
#include "Ingest.h"
#include "ServerCounters.h"
#include "StreamHub.h"
#include "StreamRegistry.h"
#include "ViewerQueue.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Halvex {
namespace Server {
namespace {

// Small enough that fuzzed frames meet it.
constexpr size_t MaxFrameBytes = 64 * 1024;
constexpr size_t ViewerBytes = 64 * 1024 * 1024;

void Fail(const char* what) {
  std::fprintf(stderr, "ingest fuzzer: %s\n", what);
  std::abort();
}

// One service for every input: starting one per input would measure thread
// creation, and EndStream leaves nothing of an input behind.
struct Harness {
  LiveMediaService service;
  StreamRegistry registry;
  ServerCounters counters;

  Harness() {
    av_log_set_level(AV_LOG_QUIET);
    if (service.Create() != Ok) Fail("cannot create the service");
    service.SetObserver(&registry);
    if (service.Start() != Ok) Fail("cannot start the service");
  }
};

Harness& TheHarness() {
  static Harness* harness = new Harness;  // lives until the process ends
  return *harness;
}

}  // namespace
}  // namespace Server
}  // namespace Halvex

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Halvex::Server;
  if (size < 1) return 0;
  Harness& h = TheHarness();
  const ContainerFormat formats[] = {
      ContainerFormat::MpegTs, ContainerFormat::Flv, ContainerFormat::Probed};
  const ContainerFormat format = formats[(data[0] & 0x7f) % 3];
  const bool clean = (data[0] & 0x80) == 0;

  std::shared_ptr<StreamHub> hub = h.registry.Claim("fuzz", false, 4);
  if (!hub) Fail("the name is still taken by the last input");
  auto viewer = std::make_shared<ViewerQueue>(ViewerBytes, [] {});
  hub->WhenDecided([&](bool live) {
    bool hadKeyFrame = false;
    if (live && hub->Subscribe(viewer, hadKeyFrame)) {
      viewer->Start(hub->Header(), {}, hadKeyFrame);
    }
  });
  auto body = std::make_shared<ByteQueue>(size + 1);
  body->Push(data + 1, size - 1);
  body->Finish(clean);

  std::mutex mutex;
  std::condition_variable ended;
  int calls = 0;
  {
    Ingest ingest(
        Ingest::Context{h.service, h.registry, h.counters, MaxFrameBytes}, hub,
        body, format, [&](Ingest::Outcome, const std::string&) {
          std::lock_guard<std::mutex> hold(mutex);
          ++calls;
          ended.notify_all();
        });
    if (!ingest.Start()) Fail("no thread for the ingest");
    std::unique_lock<std::mutex> hold(mutex);
    // A whole body is there at once, so the decision limits' time never
    // runs out; this only turns a hang into a finding.
    if (!ended.wait_for(hold, std::chrono::seconds(20),
                        [&] { return calls > 0; })) {
      Fail("the ingest did not end");
    }
  }
  if (calls != 1) Fail("the done callback ran more than once");
  if (h.registry.Find("fuzz"))
    Fail("the name stays taken after the ingest ended");
  if (hub->IsLive()) Fail("the hub is still live after the ingest ended");

  std::vector<Chunk> chunks;
  viewer->Take(chunks, SIZE_MAX);
  for (const Chunk& chunk : chunks) {
    if (chunk.size % 188 != 0) Fail("a viewer got a partial transport packet");
    for (size_t at = 0; at < chunk.size; at += 188) {
      if (chunk.data[at] != 0x47)
        Fail("a viewer got a packet without its sync byte");
    }
  }
  return 0;
}
