// RtmpPublishSession: one RTMP connection's protocol, from the handshake to
// the end of its publish, without a socket: bytes in, bytes to send out, and
// the publish's media as FLV for the ingest.
//
// The sequence it serves is the one encoders send: connect (app "live"),
// releaseStream, FCPublish, createStream, publish NAME, @setDataFrame
// onMetaData, audio and video, then FCUnpublish and deleteStream. Each gets
// the reply those clients wait for. Media before publish, or on another
// message stream, is dropped.
//
// What ends a connection (Feed returns Close, CloseReason says why): a bad
// handshake or chunk stream, malformed AMF in a command, a command before
// connect (or anything but connect first), an app other than "live"
// (NetConnection.Connect.Rejected), a refused publish (BadName for a name the
// handler turns down, Failed when the server cannot take it), a play, and a
// codec the ingest cannot read: video or audio in the enhanced form with a
// FourCC (H.265, AV1, VP9, Opus...) gets NetStream.Publish.Failed and a reason
// that names the codec. A second publish on the connection is refused with
// NetStream.Publish.BadConnection and the first goes on. A handler may take
// its time over a publish (an access check that asks a back end): until it
// decides, the session holds what the client sends after the publish.
//
// Thread-safety: one connection's object, used by one thread at a time. The
// handler is called on the thread that calls Feed.

#ifndef HALVEX_TOOLS_SERVER_RTMP_RTMP_PUBLISH_SESSION_H_
#define HALVEX_TOOLS_SERVER_RTMP_RTMP_PUBLISH_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Amf0.h"
#include "FlvTags.h"
#include "RtmpChunkStream.h"
#include "RtmpHandshake.h"

namespace Halvex {
namespace Server {

struct RtmpPublishRequest {
  std::string app;
  std::string name;  // the stream key before any '?'
  std::string
      query;  // what followed the '?' (a key for an access check), or empty
};

class RtmpPublishHandler {
 public:
  enum class Verdict {
    Accepted,  // the handler takes the media from now on
    BadName,   // malformed, or taken: NetStream.Publish.BadName
    Failed,    // the server cannot take it now: NetStream.Publish.Failed
    Pending,   // decided later: the session's Decide gives the verdict
  };
  virtual ~RtmpPublishHandler() = default;
  // Once per connection at most. `why` goes into the status a refused
  // client gets. Pending holds the publish (and every byte after it) until
  // the session's Decide; the connection need not read meanwhile.
  virtual Verdict OnPublish(const RtmpPublishRequest& request,
                            std::string& why) = 0;
  // FLV bytes, from the file header on (with the first tag, so that its
  // flags can follow the metadata); only after Accepted.
  virtual void OnFlv(const unsigned char* data, size_t size) = 0;
  // The publisher ended its stream cleanly (FCUnpublish, deleteStream or
  // closeStream). No more FLV follows.
  virtual void OnUnpublish() = 0;
  // A refusal that leaves the connection open (a second publish), for the
  // log.
  virtual void OnRefusal(const std::string& reason) { (void)reason; }
};

class RtmpPublishSession {
 public:
  static constexpr const char* App = "live";
  // The chunk size we send with, and the window each side acknowledges.
  static constexpr uint32_t OutChunkSize = 4096;
  static constexpr uint32_t WindowBytes = 2500000;
  // User Control's Stream Begin, and Set Peer Bandwidth's dynamic limit.
  static constexpr uint16_t StreamBeginEvent = 0;
  static constexpr uint8_t DynamicLimit = 2;
  // Message streams one connection may create.
  static constexpr uint32_t MaxMessageStreams = 8;
  // What a client may send while its publish is being decided; its
  // encoder waits for the answer, so this is only what was on the way.
  static constexpr size_t MaxHeldBytes = 1024 * 1024;

  enum class Status { Open, Close };
  enum class State {
    Handshake,
    Connecting,
    Connected,
    Deciding,  // the handler has not answered the publish yet
    Publishing,
    Unpublished,
    Closed
  };

  RtmpPublishSession(RtmpPublishHandler& handler, size_t maxMessageBytes,
                     uint32_t seed = 1);

  // Takes bytes from the client and appends what to send to `out`. After
  // Close, send `out` and close the connection; later calls do nothing.
  Status Feed(const unsigned char* data, size_t size,
              std::vector<unsigned char>& out);

  // The handler's verdict on a publish it answered Pending (not Pending
  // again), with the reason a refused client gets; then the bytes held
  // since are fed. What to send is appended to `out`, as by Feed.
  Status Decide(RtmpPublishHandler::Verdict verdict, const std::string& why,
                std::vector<unsigned char>& out);

  State GetState() const { return state_; }
  const std::string& CloseReason() const { return closeReason_; }
  const RtmpPublishRequest& Request() const { return request_; }
  // Why it closed, for the refusal counts: another app, a codec it cannot
  // pass on.
  bool RejectedApp() const { return rejectedApp_; }
  bool RefusedCodec() const { return refusedCodec_; }

 private:
  Status Close(std::string reason);
  bool Handle(RtmpMessage& message, std::vector<unsigned char>& out);
  // Reads a command's name, transaction id and arguments; false (closing)
  // if it is malformed.
  bool ReadCommand(const RtmpMessage& message, size_t skip,
                   std::string& command, double& transaction,
                   std::vector<AmfValue>& arguments);
  void Reply(double transaction, AmfValue reply,
             std::vector<unsigned char>& out);
  bool OnOtherCommand(const RtmpMessage& message, const std::string& command,
                      double transaction, std::vector<unsigned char>& out);
  bool Command(const RtmpMessage& message, size_t skip,
               std::vector<unsigned char>& out);
  bool OnConnect(double transaction, const AmfValue& object,
                 std::vector<unsigned char>& out);
  bool OnPublish(const RtmpMessage& message, double transaction,
                 const std::vector<AmfValue>& arguments,
                 std::vector<unsigned char>& out);
  bool Data(const RtmpMessage& message, size_t skip,
            std::vector<unsigned char>& out);
  bool Media(FlvTagType type, uint32_t timestamp, const unsigned char* data,
             size_t size, std::vector<unsigned char>& out);
  bool Aggregate(const RtmpMessage& message, std::vector<unsigned char>& out);
  // Sends the status of the handler's verdict; false if it refused.
  bool Answer(RtmpPublishHandler::Verdict verdict, const std::string& why,
              std::vector<unsigned char>& out);
  // Keeps bytes that came while deciding; Close past MaxHeldBytes.
  Status Hold(const unsigned char* data, size_t size);
  // Reads and handles the messages in data[offset, size), into `message`.
  Status Messages(const unsigned char* data, size_t size, size_t offset,
                  RtmpMessage& message, std::vector<unsigned char>& out);
  // The FLV header, before the first tag.
  void StartFlv(bool audio, bool video);
  void EndPublish();
  bool FailPublish(const std::string& reason, std::vector<unsigned char>& out);

  void Send(const RtmpMessage& message, std::vector<unsigned char>& out);
  void SendCommand(uint32_t streamId, const std::vector<AmfValue>& values,
                   std::vector<unsigned char>& out);
  void SendStatus(const char* level, const std::string& code,
                  const std::string& description,
                  std::vector<unsigned char>& out);
  void Acknowledge(std::vector<unsigned char>& out);

  RtmpPublishHandler& handler_;
  RtmpHandshake handshake_;
  RtmpChunkReader reader_;
  RtmpChunkWriter writer_;
  State state_ = State::Handshake;
  RtmpPublishRequest request_;
  uint32_t streamsCreated_ = 0;
  uint32_t publishStream_ = 0;
  bool published_ = false;  // a publish was accepted once on this connection
  uint32_t peerWindow_ = 0;
  uint64_t handshakeBytes_ = 0;
  uint64_t acknowledged_ = 0;
  std::vector<unsigned char> flv_;
  std::vector<unsigned char> held_;  // fed once the publish is decided
  // The last message's buffer, lent to the next Feed's messages.
  std::vector<unsigned char> spare_;
  std::string closeReason_;
  bool flvStarted_ = false;
  bool rejectedApp_ = false;
  bool refusedCodec_ = false;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_RTMP_PUBLISH_SESSION_H_
