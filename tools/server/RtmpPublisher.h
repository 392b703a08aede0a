// RtmpPublisher: one RTMP connection, from its first byte to its close. It
// owns its socket, runs the session layer (rtmp/RtmpPublishSession) on its
// strand, and hands an accepted publish to the publish seam as FLV.
//
// Bounded: one read buffer; replies not yet sent are at most
// MaxUnsentBytes, past which it stops reading until they are written (a
// client that never reads is ended by the idle time). The FLV goes through
// the claim's bounded body queue; while that is full the connection does not
// read, so a publisher faster than the ingest is slowed by TCP.
//
// Ends: after --publish-idle seconds without a byte (the ingest being behind
// does not count), on a protocol fault or a refusal (after its answer is
// written, at most CloseGrace later), when the client closes, and on Stop.
// A publish that ends without FCUnpublish or deleteStream breaks off.
// The key a client gives after '?' in its stream name is kept for an access
// check and never logged. With --on-publish, a publish waits for the back
// end's answer, which comes on another thread: the connection reads nothing
// meanwhile, and other connections go on.
//
// Thread-safety: Stop may be called from any thread; everything else runs
// on the connection's strand.

#ifndef HALVEX_TOOLS_SERVER_RTMP_PUBLISHER_H_
#define HALVEX_TOOLS_SERVER_RTMP_PUBLISHER_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "ConnectionSet.h"
#include "PublishSeam.h"
#include "RtmpPublishSession.h"
#include "ServerContext.h"
#include "ServerCounters.h"

namespace Halvex {
namespace Server {

class RtmpPublisher : public StoppableConnection,
                      public std::enable_shared_from_this<RtmpPublisher>,
                      private RtmpPublishHandler {
 public:
  static constexpr size_t ReadBytes = 64 * 1024;
  static constexpr size_t MaxUnsentBytes = 256 * 1024;
  static constexpr std::chrono::seconds CloseGrace{2};

  // What the listener lends every publisher; it outlives them all.
  struct Host {
    ServerContext context;
    PublishSeam& seam;
    // Called from the destructor.
    std::function<void(const RtmpPublisher*)> closed;
  };

  RtmpPublisher(boost::asio::ip::tcp::socket socket, Host& host, uint32_t seed);
  ~RtmpPublisher() override;
  RtmpPublisher(const RtmpPublisher&) = delete;
  RtmpPublisher& operator=(const RtmpPublisher&) = delete;

  void Start();
  // Closes the connection soon; a publish breaks off.
  void Stop() override;
  // What followed '?' in the published name: the access check's key.
  const std::string& Key() const { return key_; }

 private:
  using Clock = std::chrono::steady_clock;

  Verdict OnPublish(const RtmpPublishRequest& request,
                    std::string& why) override;
  void OnFlv(const unsigned char* data, size_t size) override;
  void OnUnpublish() override;
  void OnRefusal(const std::string& reason) override;
  // Claims the name and starts the ingest: Accepted, or the refusal.
  Verdict ClaimAndStart(const RtmpPublishRequest& request, std::string& why);
  // The --on-publish check's answer, on the strand.
  void OnAdmitted(const RtmpPublishRequest& request, bool admitted,
                  Refusal refusal);
  bool Deciding() const {
    return session_.GetState() == RtmpPublishSession::State::Deciding;
  }

  void Read();
  void OnRead(const boost::system::error_code& error, size_t size);
  void Queue(std::vector<unsigned char>& bytes);
  void Write();
  void ArmTimer();
  void OnTimer();
  void OnOutcome(Ingest::Outcome outcome);
  // Closes after the unsent replies are written (or CloseGrace passed).
  void CloseAfterWriting(const std::string& reason);
  void Close(const std::string& reason);
  // Hands the FLV of one read to the body queue at once: one wake of the
  // ingest per read, not per tag.
  void PushFlv();
  void EndBody(bool clean);
  std::string Label() const;

  Host& host_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  CountedConnection counted_;
  RtmpPublishSession session_;
  std::string peer_;
  std::vector<unsigned char> readBuffer_;
  std::deque<std::vector<unsigned char>> unsent_;
  size_t unsentBytes_ = 0;
  Clock::time_point deadline_;
  bool reading_ = false;
  bool writing_ = false;
  bool paused_ = false;   // the body queue is full
  bool closing_ = false;  // writing the last replies
  bool closed_ = false;
  std::vector<unsigned char> flv_;  // this read's tags, not yet pushed
  std::optional<Publication> publication_;
  bool bodyEnded_ = false;
  std::string key_;  // for a later access check; never logged
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_PUBLISHER_H_
