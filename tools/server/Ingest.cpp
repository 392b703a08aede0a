#include "Ingest.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "IngestRun.h"
#include "ServerLog.h"

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;
// How long the end waits for the observer to forward the last packets
// while the worker shows nothing at all.
constexpr auto DrainPatience = std::chrono::milliseconds(2000);

}  // namespace

const char* OutcomeText(Ingest::Outcome outcome, ContainerFormat format) {
  switch (outcome) {
    case Ingest::Outcome::Ended: return "ended";
    case Ingest::Outcome::BrokenOff: return "broke off";
    case Ingest::Outcome::NotTransportStream:
      return format == ContainerFormat::Flv ? "not FLV with a video stream"
             : format == ContainerFormat::Probed
                 ? "not MPEG-TS or FLV with a video stream"
                 : "not MPEG-TS with a video stream";
    case Ingest::Outcome::Failed: return "failed";
  }
  return "unknown";
}

Ingest::Ingest(Context context, std::shared_ptr<StreamHub> hub,
               std::shared_ptr<ByteQueue> body, ContainerFormat format,
               std::function<void(Outcome, const std::string&)> done)
    : context_(context),
      hub_(std::move(hub)),
      body_(std::move(body)),
      format_(format),
      done_(std::move(done)) {}

Ingest::Ingest(Context context, std::shared_ptr<StreamHub> hub,
               std::shared_ptr<ByteQueue> body,
               std::function<void(Outcome, const std::string&)> done)
    : Ingest(context, std::move(hub), std::move(body), ContainerFormat::MpegTs,
             std::move(done)) {}

Ingest::~Ingest() {
  if (thread_.joinable()) thread_.join();
}

bool Ingest::Start() {
  try {
    thread_ = std::thread([this] { Main(); });
    return true;
  } catch (const std::system_error& failure) {
    Conclude(Outcome::Failed,
             std::string("no thread for the ingest: ") + failure.what());
    return false;
  }
}

void Ingest::Stop() {
  stopping_.store(true);
  body_->Abort();
  hub_->Abandon();
}

Ingest::Outcome Ingest::RunSource(std::string& detail, RunEnd& end) {
  Run run(*this);
  Outcome outcome = run.Open(detail);
  if (outcome == Outcome::Ended) {
    int step = 1;
    while (step > 0) step = run.Step();
    if (step == 0) run.FlushAudio();
    if (!run.live) {
      outcome = run.brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
      if (detail.empty())
        detail =
            run.gaveUp.empty() ? "no packet of the video stream" : run.gaveUp;
    } else if (run.brokeOff || stopping_.load() || step < 0) {
      outcome = Outcome::BrokenOff;
    }
  }
  end.live = run.live;
  end.stream = end.live;
  end.id = run.id;
  if (end.live) end.where = run.Where();
  // A successor that never went live: the stream it would have
  // continued is still the service's, and ends with it.
  StreamHub::Continuation untaken;
  if (!end.live && (run.continuing || hub_->TakeContinuation(untaken))) {
    end.stream = true;
    end.id = run.continuing ? run.from.id : untaken.id;
  }
  return outcome;
}

bool Ingest::AwaitReconnect(Outcome outcome, const std::string& detail,
                            RunEnd& end) {
  if (!end.live || outcome != Outcome::BrokenOff || stopping_.load() ||
      context_.reconnectGraceSeconds <= 0 || hub_->Pulled()) {
    return false;
  }
  CallDone(outcome, detail);
  const auto grace = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(context_.reconnectGraceSeconds));
  if (hub_->AwaitSuccessor(std::move(end.where), Clock::now() + grace))
    return true;
  if (!stopping_.load()) {
    Log("[" + hub_->Name() +
        "] no publisher came back within the reconnect grace: the stream "
        "ends");
  }
  return false;
}

void Ingest::Main() {
  std::string detail;
  RunEnd end;
  const Outcome outcome = RunSource(detail, end);
  // A publisher that left without ending: its viewers wait for it, a while.
  if (AwaitReconnect(outcome, detail, end)) {
    // The successor has the hub and the service's stream now.
    finished_.store(true);
    return;
  }
  if (end.live) {
    // Viewers get every packet that was pushed before their response ends:
    // later from a worker busy with many streams, never from a stuck one.
    uint64_t passes = context_.registry.Passes();
    while (!hub_->WaitDelivered(DrainPatience) && !stopping_.load()) {
      const uint64_t now = context_.registry.Passes();
      if (now == passes) break;
      passes = now;
    }
  }
  // An edge's origin that answered with bytes that are no stream failed:
  // its viewers get 502, not the 404 of an origin without the stream.
  if (!end.live && hub_->Pulled() && body_->BytesPushed() > 0)
    hub_->MarkSourceFailed();
  hub_->End();
  context_.registry.Release(hub_);
  // The stream's records and group go now, not at the server's stop.
  if (end.stream) context_.service.EndStream(end.id);
  Conclude(outcome, detail);
}

void Ingest::CallDone(Outcome outcome, const std::string& detail) {
  // The callback may own the connection; it goes with its call.
  std::function<void(Outcome, const std::string&)> done;
  done.swap(done_);
  if (done) done(outcome, detail);
}

void Ingest::Conclude(Outcome outcome, const std::string& detail) {
  // After a run these have been done (both are idempotent); without one,
  // the hub's waiting viewers are answered and the name is free again.
  hub_->End();
  context_.registry.Release(hub_);
  // Nothing more reads the body: a connection still sending is not paused.
  body_->Abort();
  CallDone(outcome, detail);
  finished_.store(true);
}

}  // namespace Server
}  // namespace Halvex
