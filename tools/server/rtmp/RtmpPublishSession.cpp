#include "RtmpPublishSession.h"

#include <cstring>
#include <utility>

#include "ByteOrder.h"

namespace Halvex {
namespace Server {
namespace {

// Where our replies go: connection-level commands on chunk stream 3, a
// message stream's status on 5.
constexpr uint32_t CommandChunkStream = 3;
constexpr uint32_t StreamChunkStream = 5;
constexpr uint16_t StreamBeginEvent = 0;
constexpr uint8_t DynamicLimit = 2;

// Text from the client as it may appear in a log line: at most 64
// characters, anything but printable ASCII shown as '?', so that no name
// can forge a line.
std::string Shown(const std::string& text) {
  std::string shown = text.substr(0, 64);
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return text.size() > 64 ? shown + "..." : shown;
}

AmfValue StatusObject(const char* level, const std::string& code,
                      const std::string& description) {
  return AmfValue::Object({{"level", AmfValue::String(level)},
                           {"code", AmfValue::String(code)},
                           {"description", AmfValue::String(description)}});
}

}  // namespace

RtmpPublishSession::RtmpPublishSession(RtmpPublishHandler& handler,
                                       size_t maxMessageBytes, uint32_t seed)
    : handler_(handler), handshake_(seed), reader_(maxMessageBytes) {}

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
    if (state_ == State::Deciding) return Hold(data + offset, size - offset);
  }
  Acknowledge(out);
  return Status::Open;
}

RtmpPublishSession::Status RtmpPublishSession::Hold(const unsigned char* data,
                                                    size_t size) {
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
  if (state_ != State::Deciding) {
    return state_ == State::Closed ? Status::Close : Status::Open;
  }
  state_ = State::Connected;
  if (verdict == RtmpPublishHandler::Verdict::Pending)
    verdict = RtmpPublishHandler::Verdict::Failed;
  if (!Answer(verdict, why, out)) return Status::Close;
  std::vector<unsigned char> held;
  held.swap(held_);
  return Feed(held.data(), held.size(), out);
}

void RtmpPublishSession::Acknowledge(std::vector<unsigned char>& out) {
  if (peerWindow_ == 0) return;
  const uint64_t received = handshakeBytes_ + reader_.BytesRead();
  if (received - acknowledged_ < peerWindow_) return;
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
  SendCommand(publishStream_,
              {AmfValue::String("onStatus"), AmfValue::Number(0),
               AmfValue::Null(), StatusObject(level, code, description)},
              out);
}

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

bool RtmpPublishSession::ReadCommand(const RtmpMessage& message, size_t skip,
                                     std::string& command, double& transaction,
                                     std::vector<AmfValue>& arguments) {
  if (message.payload.size() < skip) return Close("an empty command"), false;
  AmfReader reader(message.payload.data() + skip,
                   message.payload.size() - skip);
  AmfValue name;
  AmfValue number;
  if (!reader.Read(name) || !name.IsString() || !reader.Read(number) ||
      !number.IsNumber()) {
    return Close("a malformed command" + (reader.Error().empty()
                                              ? std::string()
                                              : ": " + reader.Error())),
           false;
  }
  AmfValue value;  // the command object (or null) first
  while (reader.Read(value)) arguments.push_back(std::move(value));
  if (!reader.Error().empty()) {
    return Close("a malformed " + Shown(name.string) +
                 " command: " + reader.Error()),
           false;
  }
  command = std::move(name.string);
  transaction = number.number;
  return true;
}

bool RtmpPublishSession::Command(const RtmpMessage& message, size_t skip,
                                 std::vector<unsigned char>& out) {
  std::string command;
  double txn = 0;
  std::vector<AmfValue> arguments;
  if (!ReadCommand(message, skip, command, txn, arguments)) return false;

  if (state_ == State::Connecting) {
    if (command != "connect")
      return Close(Shown(command) + " before connect"), false;
    return OnConnect(txn, arguments.empty() ? AmfValue() : arguments[0], out);
  }
  if (command == "connect") return Close("a second connect"), false;
  if (command == "releaseStream" || command == "FCPublish") {
    Reply(txn, AmfValue(), out);
    return true;
  }
  if (command == "createStream") {
    if (streamsCreated_ >= MaxMessageStreams) {
      return Close("more than " + std::to_string(MaxMessageStreams) +
                   " createStream"),
             false;
    }
    ++streamsCreated_;
    Reply(txn, AmfValue::Number(streamsCreated_), out);
    return true;
  }
  if (command == "publish") return OnPublish(message, txn, arguments, out);
  return OnOtherCommand(message, command, txn, out);
}

// A transaction id of 0 asks for no answer.
void RtmpPublishSession::Reply(double transaction, AmfValue reply,
                               std::vector<unsigned char>& out) {
  if (transaction == 0) return;
  SendCommand(0,
              {AmfValue::String("_result"), AmfValue::Number(transaction),
               AmfValue::Null(), std::move(reply)},
              out);
}

bool RtmpPublishSession::OnOtherCommand(const RtmpMessage& message,
                                        const std::string& command,
                                        double transaction,
                                        std::vector<unsigned char>& out) {
  if (command == "FCUnpublish" || command == "deleteStream" ||
      command == "closeStream") {
    if (command == "FCUnpublish") Reply(transaction, AmfValue(), out);
    if (state_ == State::Publishing) {
      SendStatus("status", "NetStream.Unpublish.Success",
                 request_.name + " is unpublished", out);
      EndPublish();
    }
    return true;
  }
  if (command == "play" || command == "play2") {
    SendCommand(
        message.streamId,
        {AmfValue::String("onStatus"), AmfValue::Number(0), AmfValue::Null(),
         StatusObject("error", "NetStream.Play.Failed",
                      "this server takes publishers only; watch over HTTP")},
        out);
    return Close("play is not served"), false;
  }
  if (transaction != 0) {
    SendCommand(0,
                {AmfValue::String("_error"), AmfValue::Number(transaction),
                 AmfValue::Null(),
                 StatusObject("error", "NetConnection.Call.Failed",
                              "unknown command " + command)},
                out);
  }
  return true;
}

bool RtmpPublishSession::OnConnect(double transaction, const AmfValue& object,
                                   std::vector<unsigned char>& out) {
  const AmfValue* app = object.Find("app");
  std::string name =
      app != nullptr && app->IsString() ? app->string : std::string();
  // "live/" and "live?..." are the same app to the clients that send them.
  const size_t query = name.find('?');
  if (query != std::string::npos) name.resize(query);
  if (!name.empty() && name.back() == '/') name.pop_back();
  request_.app = name;
  if (name != App) {
    SendCommand(0,
                {AmfValue::String("_error"), AmfValue::Number(transaction),
                 AmfValue::Null(),
                 StatusObject("error", "NetConnection.Connect.Rejected",
                              "no app '" + Shown(name) +
                                  "' here; publish to rtmp://HOST/live/NAME")},
                out);
    rejectedApp_ = true;
    return Close("app '" + Shown(name) + "' rejected"), false;
  }
  Send(MakeControlMessage(WindowAcknowledgementSizeMessage, WindowBytes), out);
  Send(MakeSetPeerBandwidth(WindowBytes, DynamicLimit), out);
  Send(MakeControlMessage(SetChunkSizeMessage, OutChunkSize), out);
  writer_.SetChunkSize(OutChunkSize);
  AmfValue success = StatusObject("status", "NetConnection.Connect.Success",
                                  "Connection succeeded.");
  success.properties.emplace_back("objectEncoding", AmfValue::Number(0));
  SendCommand(0,
              {AmfValue::String("_result"), AmfValue::Number(transaction),
               AmfValue::Object({{"fmsVer", AmfValue::String("FMS/3,0,1,123")},
                                 {"capabilities", AmfValue::Number(31)}}),
               std::move(success)},
              out);
  state_ = State::Connected;
  return true;
}

bool RtmpPublishSession::OnPublish(const RtmpMessage& message,
                                   double transaction,
                                   const std::vector<AmfValue>& arguments,
                                   std::vector<unsigned char>& out) {
  (void)transaction;
  if (message.streamId == 0 || message.streamId > streamsCreated_) {
    return Close("publish on a stream that was not created"), false;
  }
  if (published_) {
    SendCommand(
        message.streamId,
        {AmfValue::String("onStatus"), AmfValue::Number(0), AmfValue::Null(),
         StatusObject("error", "NetStream.Publish.BadConnection",
                      "this connection publishes already")},
        out);
    handler_.OnRefusal(
        "a second publish refused: this connection publishes "
        "already");
    return true;
  }
  publishStream_ = message.streamId;
  std::string key = arguments.size() >= 2 && arguments[1].IsString()
                        ? arguments[1].string
                        : std::string();
  const size_t question = key.find('?');
  request_.name = key.substr(0, question);
  request_.query =
      question == std::string::npos ? std::string() : key.substr(question + 1);
  std::string why;
  RtmpPublishHandler::Verdict verdict = RtmpPublishHandler::Verdict::BadName;
  if (request_.name.empty()) {
    why = "no stream name";
  } else {
    verdict = handler_.OnPublish(request_, why);
  }
  if (verdict == RtmpPublishHandler::Verdict::Pending) {
    state_ = State::Deciding;
    return true;
  }
  return Answer(verdict, why, out);
}

bool RtmpPublishSession::Answer(RtmpPublishHandler::Verdict verdict,
                                const std::string& why,
                                std::vector<unsigned char>& out) {
  const std::string shown = Shown(request_.name);
  if (verdict == RtmpPublishHandler::Verdict::BadName) {
    SendStatus("error", "NetStream.Publish.BadName",
               why.empty() ? "bad name" : why, out);
    return Close("publish '" + shown +
                 "' refused: " + (why.empty() ? "bad name" : why)),
           false;
  }
  if (verdict == RtmpPublishHandler::Verdict::Failed) {
    SendStatus("error", "NetStream.Publish.Failed",
               why.empty() ? "refused" : why, out);
    return Close("publish '" + shown +
                 "' refused: " + (why.empty() ? "refused" : why)),
           false;
  }
  published_ = true;
  state_ = State::Publishing;
  Send(MakeUserControl(StreamBeginEvent, publishStream_), out);
  SendStatus("status", "NetStream.Publish.Start",
             request_.name + " is now published", out);
  return true;
}

void RtmpPublishSession::EndPublish() {
  state_ = State::Unpublished;
  handler_.OnUnpublish();
}

}  // namespace Server
}  // namespace Halvex
