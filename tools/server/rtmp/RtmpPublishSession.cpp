/*
 * Runs a publisher's connection as a state machine over bytes the caller feeds in, with replies
 * appended to `out` for the caller to send. Feed takes input through the handshake and then the
 * chunk reader, and Handle passes each complete message to the command or media code. A publish
 * whose verdict is pending stops the parsing: further bytes are held until Decide answers it and
 * feeds them back in. Close is final, and later calls to Feed just report it.
 */
#include "RtmpPublishSession.h"

#include <cstring>
#include <utility>

#include "ByteOrder.h"
#include "RtmpSessionText.h"

namespace Halvex {
namespace Server {
namespace {

// Where our replies go: connection-level commands on chunk stream 3, a
// message stream's status on 5.
constexpr uint32_t CommandChunkStream = 3;
constexpr uint32_t StreamChunkStream = 5;

}  // namespace

RtmpPublishSession::RtmpPublishSession(RtmpPublishHandler& handler,
                                       size_t maxMessageBytes, uint32_t seed)
    : handler_(handler), handshake_(seed), reader_(maxMessageBytes) {}

// Keeps the first reason, so a later Close while the stack unwinds cannot replace the real cause.
// It returns Status::Close for callers to pass straight on.
RtmpPublishSession::Status RtmpPublishSession::Close(std::string reason) {
  if (state_ != State::Closed) {
    closeReason_ = std::move(reason);
    state_ = State::Closed;
  }
  return Status::Close;
}

RtmpPublishSession::Status RtmpPublishSession::Feed(
    const unsigned char* data, size_t size, std::vector<unsigned char>& out) {
  if (state_ == State::Closed) return Status::Close;
  if (state_ == State::Deciding) return Hold(data, size);
  size_t offset = 0;
  if (state_ == State::Handshake) {
    // One read can hold the end of the handshake and the first chunks. The handshake takes 1 +
    // 1536 + 1536 = 3073 bytes, so with 3100 fed at once `offset` becomes 3073 and Messages starts
    // on the last 27.
    const RtmpHandshake::State step = handshake_.Feed(data, size, offset, out);
    handshakeBytes_ += offset;
    if (step == RtmpHandshake::State::Failed) return Close(handshake_.Error());
    if (step == RtmpHandshake::State::Reading) return Status::Open;
    state_ = State::Connecting;
  }
  // Each message's buffer goes back to the chunk stream with the next one,
  // so that a steady stream of tags gathers them without allocating.
  RtmpMessage message;
  message.payload.swap(spare_);
  const Status status = Messages(data, size, offset, message, out);
  message.payload.clear();
  // clear() keeps the capacity, so one huge message would pin its memory for the whole connection;
  // a buffer above MaxHeldBytes is freed instead.
  if (message.payload.capacity() <= MaxHeldBytes) spare_.swap(message.payload);
  return status;
}

RtmpPublishSession::Status RtmpPublishSession::Messages(
    const unsigned char* data, size_t size, size_t offset, RtmpMessage& message,
    std::vector<unsigned char>& out) {
  while (offset < size) {
    size_t used = 0;
    const RtmpChunkReader::Status status =
        reader_.Read(data + offset, size - offset, used, message);
    offset += used;
    if (status == RtmpChunkReader::Status::Failed)
      return Close(reader_.Error());
    if (status == RtmpChunkReader::Status::NeedMore) break;
    if (!Handle(message, out)) return Status::Close;
    // What follows depends on the verdict: media handled now would be dropped, as the state is not
    // yet Publishing. The unread rest is kept raw and enters the reader's byte count only when
    // replayed.
    if (state_ == State::Deciding) return Hold(data + offset, size - offset);
  }
  Acknowledge(out);
  return Status::Open;
}

RtmpPublishSession::Status RtmpPublishSession::Hold(const unsigned char* data,
                                                    size_t size) {
  // Written as a subtraction so that a large size cannot overflow a sum. It cannot go below zero,
  // because this check keeps held_ within MaxHeldBytes.
  if (size > MaxHeldBytes - held_.size()) {
    return Close("more than " + std::to_string(MaxHeldBytes) +
                 " bytes sent before the publish was answered");
  }
  held_.insert(held_.end(), data, data + size);
  return Status::Open;
}

RtmpPublishSession::Status RtmpPublishSession::Decide(
    RtmpPublishHandler::Verdict verdict, const std::string& why,
    std::vector<unsigned char>& out) {
  // Covers a session that closed while waiting, for instance because Hold ran over its limit. It
  // also means that a verdict given from inside OnPublish, before Pending is returned, has no
  // effect.
  if (state_ != State::Deciding) {
    return state_ == State::Closed ? Status::Close : Status::Open;
  }
  state_ = State::Connected;
  // Answer would take Pending for acceptance, so a decision that is still open counts as a
  // refusal.
  if (verdict == RtmpPublishHandler::Verdict::Pending)
    verdict = RtmpPublishHandler::Verdict::Failed;
  if (!Answer(verdict, why, out)) return Status::Close;
  std::vector<unsigned char> held;
  // Moved to a local so that held_ is empty again and Feed reads from memory that nothing it calls
  // can change.
  held.swap(held_);
  return Feed(held.data(), held.size(), out);
}

void RtmpPublishSession::Acknowledge(std::vector<unsigned char>& out) {
  // Zero means that the client has not announced a window, so it gets no acknowledgements.
  if (peerWindow_ == 0) return;
  const uint64_t received = handshakeBytes_ + reader_.BytesRead();
  if (received - acknowledged_ < peerWindow_) return;
  // Set to the actual total, not to a multiple of the window: with a window of 1000 and 2500 bytes
  // in one feed, a single acknowledgement says 2500 and the next is due at 3500.
  acknowledged_ = received;
  // The sequence number wraps at 32 bits.
  Send(MakeControlMessage(AcknowledgementMessage,
                          static_cast<uint32_t>(received)),
       out);
}

void RtmpPublishSession::Send(const RtmpMessage& message,
                              std::vector<unsigned char>& out) {
  writer_.Write(message, out);
}

void RtmpPublishSession::SendCommand(uint32_t streamId,
                                     const std::vector<AmfValue>& values,
                                     std::vector<unsigned char>& out) {
  RtmpMessage message;
  message.chunkStream = streamId == 0 ? CommandChunkStream : StreamChunkStream;
  message.type = Amf0CommandMessage;
  message.streamId = streamId;
  for (const AmfValue& value : values) WriteAmf(message.payload, value);
  Send(message, out);
}

void RtmpPublishSession::SendStatus(const char* level, const std::string& code,
                                    const std::string& description,
                                    std::vector<unsigned char>& out) {
  // Goes to the stream named in the last accepted publish attempt, so OnPublish has to set
  // publishStream_ first. The transaction id is 0 because a status expects no answer.
  SendCommand(publishStream_,
              {AmfValue::String("onStatus"), AmfValue::Number(0),
               AmfValue::Null(), StatusObject(level, code, description)},
              out);
}

// Returns false only once the session is closed, which ends the loop in Messages. Ignored messages
// return true.
bool RtmpPublishSession::Handle(RtmpMessage& message,
                                std::vector<unsigned char>& out) {
  switch (message.type) {
    case WindowAcknowledgementSizeMessage:
      if (message.payload.size() < 4)
        return Close("a window size cut short"), false;
      peerWindow_ = ReadBigEndian(message.payload.data(), 4);
      return true;
    case AcknowledgementMessage:
    case UserControlMessage:
    case SetPeerBandwidthMessage:
      // We send too little to need the client's acknowledgements, and its
      // buffer length and pings mean nothing to a server that only takes.
      return true;
    case Amf0CommandMessage: return Command(message, 0, out);
    case Amf3CommandMessage:
      // AMF0 values behind a leading zero byte.
      return Command(message, 1, out);
    case Amf0DataMessage: return Data(message, 0, out);
    case Amf3DataMessage: return Data(message, 1, out);
    case AudioMessage:
    case VideoMessage:
      // Media sent before the publish is accepted, after it ends or on another stream is dropped
      // without closing the connection.
      if (state_ != State::Publishing || message.streamId != publishStream_)
        return true;
      return Media(message.type == AudioMessage ? FlvAudioTag : FlvVideoTag,
                   message.timestamp, message.payload.data(),
                   message.payload.size(), out);
    case AggregateMessage:
      if (state_ != State::Publishing || message.streamId != publishStream_)
        return true;
      return Aggregate(message, out);
    default:
      return true;  // unknown types are skipped whole, as the chunking allows
  }
}

}  // namespace Server
}  // namespace Halvex
