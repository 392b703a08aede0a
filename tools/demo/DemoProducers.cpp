#include "DemoProducers.h"

#include <algorithm>
#include <thread>

#include "DemoPackets.h"

namespace Halvex {
namespace Demo {
namespace {

// Frame types of the demo's video besides the key frame's first packet: a
// key frame's further packets must not start a group of their own.
constexpr uint16_t DeltaFrameType = 1;
constexpr uint16_t KeyFrameContinuationType = 3;
constexpr uint32_t KeyFrameScale = 4;  // a key frame's packets per delta's
constexpr auto ProducerTick = std::chrono::milliseconds(2);

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

const char* ResultName(int result) {
  switch (result) {
    case Ok: return "Ok";
    case Failed: return "Failed";
    case OutOfMemory: return "OutOfMemory";
    case InvalidArgument: return "InvalidArgument";
    case QueueFull: return "QueueFull";
    case NotRunning: return "NotRunning";
    case StreamNotFound: return "StreamNotFound";
    case NoData: return "NoData";
    default: return "Unknown";
  }
}

// Relaxed single-writer counter: the producer writes, the reporter reads.
void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by,
                std::memory_order_relaxed);
}

}  // namespace

DemoProducers::DemoProducers(const DemoOptions& options,
                             LiveMediaService& service)
    : options_(options), service_(service) {}

std::chrono::nanoseconds DemoProducers::Period(StreamKind kind) const {
  return std::chrono::nanoseconds(
      1000000000ull / (kind == VideoKind ? options_.fps : options_.audioRate));
}

void DemoProducers::SetUp(Clock::time_point start, Clock::time_point end) {
  start_ = start;
  end_ = end;
  for (StreamKind kind : Kinds) {
    const uint32_t count =
        kind == VideoKind ? options_.videoStreams : options_.audioStreams;
    const uint64_t salt = (kind == VideoKind ? 1ull : 2ull) << 40;
    std::vector<ProducedStream>& streams = streams_[kind];
    streams.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      ProducedStream& stream = streams[i];
      stream.id.guid = CreateGuid();
      stream.id.subId = 0;
      stream.index = i;
      stream.sizes.seed(options_.seed * 0x100000001B3ull + salt + i);
      // Spread the streams' first packets over one period, and their key
      // frames over a group's frames, as independent sources would be:
      // every stream's key frame on the same tick is a burst no platform
      // sees. A stream thus starts with a group that has no key frame.
      stream.due = start_ + Period(kind) * i / count;
      stream.frame = stream.sizes() % options_.gop;
    }
    refusals_[kind].resize(options_.producers);
  }
  counters_ = std::make_unique<ProducerCounters[]>(options_.producers);
}

uint32_t DemoProducers::PayloadLength(ProducedStream& stream, uint32_t mean) {
  // Within a quarter of the mean either way.
  const uint32_t spread = mean / 2;
  return mean - mean / 4 +
         static_cast<uint32_t>(stream.sizes() % (uint64_t{spread} + 1));
}

uint32_t DemoProducers::PacketsOfFrame(uint64_t frame) const {
  const bool key = frame % options_.gop == 0;
  return options_.packetsPerFrame * (key ? KeyFrameScale : 1);
}

void DemoProducers::Push(StreamKind kind, ProducedStream& stream,
                         uint16_t frameType, uint32_t payload,
                         ProducerCounters& counters, RefusalCounts& refusals) {
  thread_local std::vector<unsigned char> buffer;
  buffer.resize(sizeof(Stream) + payload);
  WritePacket(buffer.data(), kind, stream.id, frameType, stream.index,
              stream.nextIdentity, payload);
  StampPushTime(buffer.data(), NowNanoseconds());
  const int result =
      service_.PushStream(reinterpret_cast<Stream*>(buffer.data()));
  Bump(counters.pushed[kind]);
  if (result == Ok) {
    // Only accepted packets take a number, so a hole in the numbers the
    // observer sees is a packet the service lost.
    ++stream.nextIdentity;
    Bump(counters.accepted[kind]);
    Bump(counters.acceptedBytes[kind], buffer.size());
  } else {
    Bump(counters.refused[kind]);
    ++refusals[result];
  }
}

void DemoProducers::PushVideoFrame(ProducedStream& stream,
                                   ProducerCounters& counters,
                                   RefusalCounts& refusals) {
  const bool key = stream.frame % options_.gop == 0;
  const uint32_t packets = PacketsOfFrame(stream.frame);
  for (uint32_t k = 0; k < packets; ++k) {
    const uint16_t type = !key     ? DeltaFrameType
                          : k == 0 ? KeyFrameType
                                   : KeyFrameContinuationType;
    Push(VideoKind, stream, type, PayloadLength(stream, options_.packetBytes),
         counters, refusals);
  }
  ++stream.frame;
}

void DemoProducers::PushAudioPacket(ProducedStream& stream,
                                    ProducerCounters& counters,
                                    RefusalCounts& refusals) {
  // Audio packets are a fraction of a video packet, as encoded audio is.
  const uint32_t mean = std::max<uint32_t>(16, options_.packetBytes / 6);
  Push(AudioKind, stream, 0, PayloadLength(stream, mean), counters, refusals);
}

bool DemoProducers::PushDue(uint32_t producer, Clock::time_point now,
                            bool stopAtEnd) {
  ProducerCounters& counters = counters_[producer];
  const auto framePeriod = Period(VideoKind);
  const auto audioPeriod = Period(AudioKind);
  // A stream behind its schedule catches up at once, as a real source's
  // burst does.
  std::vector<ProducedStream>& video = streams_[VideoKind];
  for (size_t i = producer; i < video.size(); i += options_.producers) {
    ProducedStream& stream = video[i];
    while (stream.due <= now) {
      if (stopAtEnd && Clock::now() >= end_) return false;
      PushVideoFrame(stream, counters, refusals_[VideoKind][producer]);
      stream.due += framePeriod;
    }
  }
  std::vector<ProducedStream>& audio = streams_[AudioKind];
  for (size_t i = producer; i < audio.size(); i += options_.producers) {
    ProducedStream& stream = audio[i];
    while (stream.due <= now) {
      if (stopAtEnd && Clock::now() >= end_) return false;
      PushAudioPacket(stream, counters, refusals_[AudioKind][producer]);
      stream.due += audioPeriod;
    }
  }
  return true;
}

void DemoProducers::Produce(uint32_t producer) {
  Clock::time_point tick = start_;
  Clock::time_point lastLook = start_;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= end_) {
      // A producer that kept up also pushes what fell due in its last
      // tick, so that a run on schedule pushes all it offered; one that
      // fell behind stops where it is, and the shortfall shows.
      if (now - lastLook <= 2 * ProducerTick) {
        PushDue(producer, end_ - std::chrono::nanoseconds(1), false);
      }
      break;
    }
    lastLook = now;
    // One that is behind stops at the end time too, mid-pass: the run
    // lasts its seconds however far behind it is.
    if (!PushDue(producer, now, true)) break;
    tick += ProducerTick;
    if (tick < now) tick = now;
    std::this_thread::sleep_until(tick);
  }
}

uint64_t DemoProducers::Total(
    PerKind<std::atomic<uint64_t>> ProducerCounters::*field,
    StreamKind kind) const {
  uint64_t total = 0;
  for (uint32_t p = 0; p < options_.producers; ++p) {
    total += (counters_[p].*field)[kind].load(std::memory_order_relaxed);
  }
  return total;
}

uint64_t DemoProducers::Offered(StreamKind kind) const {
  // What was pushed, plus the schedule each stream did not get through.
  uint64_t unpushed = 0;
  for (const ProducedStream& stream : streams_[kind]) {
    uint64_t frame = stream.frame;
    for (Clock::time_point due = stream.due; due < end_; due += Period(kind)) {
      unpushed += kind == VideoKind ? PacketsOfFrame(frame++) : 1;
    }
  }
  return Total(&ProducerCounters::pushed, kind) + unpushed;
}

std::map<std::string, uint64_t> DemoProducers::Refusals(StreamKind kind) const {
  std::map<std::string, uint64_t> named;
  for (const RefusalCounts& refusals : refusals_[kind]) {
    for (const auto& entry : refusals) {
      named[ResultName(entry.first)] += entry.second;
    }
  }
  return named;
}

uint64_t DemoProducers::Accepted(StreamKind kind, uint32_t index) const {
  return streams_[kind][index].nextIdentity;
}

bool DemoProducers::Belongs(const Stream& packet, StreamKind kind,
                            uint32_t index, const StreamId& id) const {
  const std::vector<ProducedStream>& streams = streams_[kind];
  return packet.kind == kind && index < streams.size() &&
         streams[index].id == id && packet.streamId == id;
}

}  // namespace Demo
}  // namespace Halvex
