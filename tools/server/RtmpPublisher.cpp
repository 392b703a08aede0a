/*
 * Carries one client's connection through a chain of asynchronous reads: the bytes go into
 * session_, which calls back with the publish, its FLV and its end, while its replies are queued
 * and written one buffer at a time. A full body queue, an undecided publish or too many unsent
 * replies stop the reading, and whatever clears that state calls Read again. Callbacks from the
 * seam and the body queue are posted to the socket's executor, so the flags need no lock. Pending
 * reads, writes and waits keep the object alive through `self`; once closing_ or closed_ is set it
 * stays set.
 */
#include "RtmpPublisher.h"

#include <utility>

#include "ListenSupport.h"
#include "Routes.h"
#include "ServerLog.h"

namespace Halvex {
namespace Server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Fractions of a second survive down to the millisecond: 2.5 becomes 2500, and anything under
// 0.001 becomes 0.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace

RtmpPublisher::RtmpPublisher(tcp::socket socket, Host& host, uint32_t seed,
                             std::string peer)
    : host_(host),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      counted_(host.context.counters, Protocol::Rtmp),
      session_(*this, host.context.options.rtmpMaxMessageBytes, seed),
      peer_(peer.empty() ? PeerText(socket_) : std::move(peer)),
      readBuffer_(ReadBytes) {}

// Runs when the last handler holding a share lets go, which can be later than Close. No new share
// can be taken by then, so the pointer passed serves to identify the connection.
RtmpPublisher::~RtmpPublisher() {
  if (host_.closed) host_.closed(this);
}

std::string RtmpPublisher::Label() const {
  if (publication_)
    return "[" + publication_->hub->Name() + "] rtmp from " + peer_;
  return "rtmp " + peer_;
}

// Separate from the constructor because Read and ArmTimer call shared_from_this, which needs a
// shared_ptr to own the object already.
void RtmpPublisher::Start() {
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  deadline_ = Clock::now() + Millis(host_.context.options.publishIdleSeconds);
  ArmTimer();
  Read();
}

// Posting keeps Close from running beside a handler of this connection; a connection closed in the
// meantime ignores it.
void RtmpPublisher::Stop() {
  auto self = shared_from_this();
  asio::post(socket_.get_executor(),
             [self] { self->Close("the server stops"); });
}

// May be called at any time: it does nothing while a read is pending or a reason to wait holds.
// The unsent limit is tested before the read, so the replies to one read can still carry the total
// past it.
void RtmpPublisher::Read() {
  if (reading_ || closing_ || closed_ || paused_ || Deciding() ||
      unsentBytes_ >= MaxUnsentBytes)
    return;
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(readBuffer_),
                          [self](const error_code& error, size_t size) {
                            self->OnRead(error, size);
                          });
}

void RtmpPublisher::OnRead(const error_code& error, size_t size) {
  reading_ = false;
  if (closed_ || closing_) return;
  if (error) {
    // Ending without unpublishing is how many encoders stop; before a
    // publish it is only a connection that came and went, not worth a line.
    const bool publishing =
        session_.GetState() == RtmpPublishSession::State::Publishing;
    if (error == asio::error::eof) {
      // An empty reason closes without a log line.
      Close(publishing ? "the publisher closed without unpublishing" : "");
    } else {
      Close(publishing || error != asio::error::connection_reset
                ? error.message()
                : "");
    }
    return;
  }
  deadline_ = Clock::now() + Millis(host_.context.options.publishIdleSeconds);
  std::vector<unsigned char> out;
  const RtmpPublishSession::Status status =
      session_.Feed(readBuffer_.data(), size, out);
  // Must come before the Read below: a full body queue sets paused_ here, and that is what stops
  // the next read.
  PushFlv();
  // Queued before the status is looked at, so that CloseAfterWriting finds the final answer in
  // unsent_ and waits for it instead of closing at once.
  Queue(out);
  if (status == RtmpPublishSession::Status::Close) {
    if (session_.RejectedApp())
      host_.context.counters.Refuse(Refusal::NotFound, Protocol::Rtmp);
    if (session_.RefusedCodec()) {
      host_.context.counters.Refuse(Refusal::BadRequest, Protocol::Rtmp);
    }
    CloseAfterWriting(session_.CloseReason());
    return;
  }
  Read();
}

void RtmpPublisher::Queue(std::vector<unsigned char>& bytes) {
  if (bytes.empty() || closed_) return;
  unsentBytes_ += bytes.size();
  unsent_.push_back(std::move(bytes));
  Write();
}

// One write at a time, since overlapping async_write calls could mix their bytes on the stream.
// The front buffer must stay alive and in place until its handler runs; push_back on a deque does
// not move it.
void RtmpPublisher::Write() {
  if (writing_ || unsent_.empty() || closed_) return;
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(unsent_.front()),
                    [self](const error_code& error, size_t) {
                      self->writing_ = false;
                      if (self->closed_) return;
                      if (error) return self->Close(error.message());
                      self->unsentBytes_ -= self->unsent_.front().size();
                      self->unsent_.pop_front();
                      if (!self->unsent_.empty()) return self->Write();
                      if (self->closing_) return self->Close("");
                      // Takes up the reading that the unsent limit stopped, once the whole queue
                      // is written and not as soon as it drops below the limit.
                      self->Read();
                    });
}

void RtmpPublisher::ArmTimer() {
  auto self = shared_from_this();
  timer_.expires_at(deadline_);
  timer_.async_wait([self](const error_code& error) {
    if (!error) self->OnTimer();
  });
}

// Reads only move deadline_ and leave the timer alone. With an idle time of 30 s and a last read
// at 20 s, the timer still fires at 30 s, finds the deadline at 50 s and is armed again for the
// rest.
void RtmpPublisher::OnTimer() {
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  if (closing_ && now >= deadline_)
    return Close("");  // the client does not read
  // A connection waiting for the ingest to take its bytes, or for its
  // publish to be decided, is not idle.
  if ((paused_ || Deciding()) && !closing_)
    deadline_ = now + Millis(host_.context.options.publishIdleSeconds);
  if (now < deadline_) return ArmTimer();
  Close("idle for " +
        std::to_string(
            static_cast<int>(host_.context.options.publishIdleSeconds)) +
        " s");
}

void RtmpPublisher::CloseAfterWriting(const std::string& reason) {
  if (!reason.empty()) Log(Label() + ": " + reason);
  closing_ = true;
  EndBody(false);
  if (unsent_.empty()) return Close("");
  deadline_ = Clock::now() + CloseGrace;
  // The pending wait may be set for the much later idle deadline, so it is replaced; the cancelled
  // one completes with an error and does not reach OnTimer.
  timer_.cancel();
  ArmTimer();
}

void RtmpPublisher::Close(const std::string& reason) {
  if (closed_) return;
  // Set first, so that a second call returns at once and the read and write handlers aborted by
  // closing the socket do nothing more.
  closed_ = true;
  if (!reason.empty()) Log(Label() + ": " + reason);
  EndBody(false);
  timer_.cancel();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void RtmpPublisher::PushFlv() {
  if (flv_.empty()) return;
  if (publication_ && !bodyEnded_ && !publication_->body->Push(flv_)) {
    // Set after Push, yet no wake is lost: the resume callback posts its work, which cannot run
    // before the current handler returns.
    paused_ = true;
  }
  // Cleared whatever Push returned: false is taken as "full from now on", and these bytes are not
  // offered again.
  flv_.clear();
}

void RtmpPublisher::EndBody(bool clean) {
  // Tags that came in the same read as the unpublish are still in flv_ and must go in before
  // Finish.
  PushFlv();
  if (!publication_ || bodyEnded_) return;
  // The first call decides how the body ends: after OnUnpublish has ended it with true, the
  // EndBody(false) in Close changes nothing.
  bodyEnded_ = true;
  publication_->body->Finish(clean);
}

// Called from within session_.Feed. The hook's answer is posted, so OnAdmitted runs after that
// Feed has returned, even if the answer comes at once.
RtmpPublishHandler::Verdict RtmpPublisher::OnPublish(
    const RtmpPublishRequest& request, std::string& why) {
  if (!IsValidStreamName(request.name)) {
    host_.context.counters.Refuse(Refusal::BadRequest, Protocol::Rtmp);
    why = "name must be 1-64 of [A-Za-z0-9_-]";
    return Verdict::BadName;
  }
  if (!host_.seam.HasPublishHook()) return ClaimAndStart(request, why);
  // The back end's answer comes on a network thread of the HTTP side;
  // meanwhile this connection reads nothing (see Read). The call holds no
  // share of the connection: a stop need not wait for the back end.
  std::weak_ptr<RtmpPublisher> weak = shared_from_this();
  host_.seam.Admit(request.name, PublishSource{Protocol::Rtmp, false, peer_},
                   QueryValue("?" + request.query, "key"), request.query,
                   [weak, request](bool admitted, Refusal refusal) {
                     std::shared_ptr<RtmpPublisher> self = weak.lock();
                     if (!self) return;
                     asio::post(self->socket_.get_executor(),
                                [self, request, admitted, refusal] {
                                  self->OnAdmitted(request, admitted, refusal);
                                });
                   });
  return Verdict::Pending;
}

void RtmpPublisher::OnAdmitted(const RtmpPublishRequest& request, bool admitted,
                               Refusal refusal) {
  // A stop may have closed the connection while the answer was on its way; claiming the name now
  // would start an ingest for nobody.
  if (closed_ || closing_) return;
  std::string why;
  Verdict verdict = Verdict::BadName;
  if (admitted) {
    // The name is claimed only now, not while the check was pending, so an admitted publish can
    // still find the stream live already.
    verdict = ClaimAndStart(request, why);
  } else {
    host_.context.counters.Refuse(refusal, Protocol::Rtmp);
    why = refusal == Refusal::NoPublishKey
              ? "a publish needs a key for its name: NAME?key=KEY"
              : "the publish was not allowed (the server's --on-publish "
                "check refused it or did not answer)";
  }
  std::vector<unsigned char> out;
  const RtmpPublishSession::Status status = session_.Decide(verdict, why, out);
  PushFlv();
  Queue(out);
  if (status == RtmpPublishSession::Status::Close)
    return CloseAfterWriting(session_.CloseReason());
  // Nothing else restarts the reading that stopped while the session was deciding.
  Read();
}

RtmpPublishHandler::Verdict RtmpPublisher::ClaimAndStart(
    const RtmpPublishRequest& request, std::string& why) {
  ServerCounters& counters = host_.context.counters;
  Refusal refusal = Refusal::BadRequest;
  // NAME?key=KEY, as encoders put it in their stream key.
  std::optional<Publication> claim = host_.seam.Claim(
      request.name, PublishSource{Protocol::Rtmp, false, peer_},
      QueryValue("?" + request.query, "key"), refusal);
  if (!claim) {
    counters.Refuse(refusal, Protocol::Rtmp);
    if (refusal == Refusal::Conflict) {
      why = "the stream is live already";
      return Verdict::BadName;
    }
    if (refusal == Refusal::NoPublishKey) {
      why = "a publish needs a key for its name: NAME?key=KEY";
      return Verdict::BadName;
    }
    why = "server at its limit";
    return Verdict::Failed;
  }
  publication_ = std::move(claim);
  // The whole query, not just the value: NAME?key=abc leaves "key=abc" here.
  key_ = request.query;
  auto self = shared_from_this();
  // Set before Start, so that the callback is in place when the ingest begins to take bytes.
  publication_->body->SetResume([self] {
    asio::post(self->socket_.get_executor(), [self] {
      self->paused_ = false;
      self->Read();
    });
  });
  host_.seam.Start(*publication_, ContainerFormat::Flv,
                   [self](Ingest::Outcome outcome, const std::string&) {
                     asio::post(self->socket_.get_executor(),
                                [self, outcome] { self->OnOutcome(outcome); });
                   });
  return Verdict::Accepted;
}

// Only collects; the bytes reach the body queue in PushFlv, after the session has dealt with the
// whole read. FLV without a claim, or after the body ended, is dropped.
void RtmpPublisher::OnFlv(const unsigned char* data, size_t size) {
  if (!publication_ || bodyEnded_) return;
  flv_.insert(flv_.end(), data, data + size);
}

void RtmpPublisher::OnUnpublish() { EndBody(true); }

void RtmpPublisher::OnRefusal(const std::string& reason) {
  host_.context.counters.Refuse(Refusal::BadRequest, Protocol::Rtmp);
  Log(Label() + ": " + reason);
}

// After an unpublish the outcome changes nothing: the connection stays open until the client
// closes it, it goes idle or the server stops.
void RtmpPublisher::OnOutcome(Ingest::Outcome outcome) {
  // The ingest ended while the publisher still sends: it could not read the
  // stream (the seam logged why), so the connection has nothing left to do.
  if (!bodyEnded_ && outcome != Ingest::Outcome::Ended) Close("");
}

}  // namespace Server
}  // namespace Halvex
