// The command half of the RTMP publish session: connect, the stream
// commands, publish and its verdict, each answered as the clients expect.

#include <string>
#include <utility>
#include <vector>

#include "RtmpPublishSession.h"
#include "RtmpSessionText.h"

namespace Halvex {
namespace Server {

// Splits a command into its name, its transaction id and the values after them, which keep their
// order: arguments[0] is the command object or null, so a publish finds its stream name in
// arguments[1]. False means Close has already recorded the reason; the comma after each Close
// drops its Status so that a bool can be returned.
bool RtmpPublishSession::ReadCommand(const RtmpMessage& message, size_t skip,
                                     std::string& command, double& transaction,
                                     std::vector<AmfValue>& arguments) {
  // Checked before the subtraction below, which is unsigned and would wrap: an AMF3 command with
  // no bytes has size 0 and skip 1.
  if (message.payload.size() < skip) return Close("an empty command"), false;
  AmfReader reader(message.payload.data() + skip,
                   message.payload.size() - skip);
  AmfValue name;
  AmfValue number;
  if (!reader.Read(name) || !name.IsString() || !reader.Read(number) ||
      !number.IsNumber()) {
    // The two values can be well formed and still be of the wrong type, so detail is added only
    // when the reader has some.
    return Close("a malformed command" + (reader.Error().empty()
                                              ? std::string()
                                              : ": " + reader.Error())),
           false;
  }
  AmfValue value;  // the command object (or null) first
  while (reader.Read(value)) arguments.push_back(std::move(value));
  // Read returns false both at the end of the values and at a bad one; the error text tells the
  // two apart.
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

  // The first command has to be connect, and OnConnect leaves this state only by accepting or
  // closing. Window and chunk sizes are therefore announced once per connection.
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
    // Stream ids are the running count: the first createStream is answered with 1, the second with
    // 2. OnPublish relies on this when it accepts ids from 1 to streamsCreated_. deleteStream does
    // not lower the count, so the limit covers the connection's whole life.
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
    // A client may send FCUnpublish, closeStream and deleteStream in a row. The first one moves
    // the state on from Publishing, so the status and OnUnpublish go out once and the later ones
    // change nothing.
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
  // An unknown command is no reason to close: a caller that gave a transaction id gets an _error,
  // one that gave 0 gets nothing, and the session goes on.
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
  // The query is cut before the slash, so that "live/?a=1" becomes "live/" and then "live"; the
  // other way round the slash would survive. Just one slash is dropped, so "live//" still ends in
  // one. A missing or non-string app is compared as an empty name.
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
    // Set apart from the close reason, so that this refusal can be told from other closes without
    // parsing text.
    rejectedApp_ = true;
    return Close("app '" + Shown(name) + "' rejected"), false;
  }
  Send(MakeControlMessage(WindowAcknowledgementSizeMessage, WindowBytes), out);
  Send(MakeSetPeerBandwidth(WindowBytes, DynamicLimit), out);
  // This message has to be written with the old chunk size, because the client switches only after
  // reading it. The writer changes right afterwards, so the connect result is the first message
  // cut to OutChunkSize.
  Send(MakeControlMessage(SetChunkSizeMessage, OutChunkSize), out);
  writer_.SetChunkSize(OutChunkSize);
  AmfValue success = StatusObject("status", "NetConnection.Connect.Success",
                                  "Connection succeeded.");
  // Zero tells the client to encode its commands as AMF0, the one form ReadCommand parses.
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
  // Stream 0 is the connection itself, and ids above the count were never handed out: after two
  // createStream commands, 1 and 2 pass and 3 closes the session.
  if (message.streamId == 0 || message.streamId > streamsCreated_) {
    return Close("publish on a stream that was not created"), false;
  }
  // Answer sets published_ and EndPublish leaves it set, so a connection gets one accepted
  // publish, even after an unpublish. The refusal keeps the connection open and does not disturb a
  // publish in progress.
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
  // Stored before the verdict, since SendStatus addresses this stream for refusals too, and Answer
  // may run much later, from Decide.
  publishStream_ = message.streamId;
  std::string key = arguments.size() >= 2 && arguments[1].IsString()
                        ? arguments[1].string
                        : std::string();
  // "cam?a=1" gives the name "cam" and the query "a=1". Without a question mark, find returns npos
  // and substr takes the whole key as the name.
  const size_t question = key.find('?');
  request_.name = key.substr(0, question);
  request_.query =
      question == std::string::npos ? std::string() : key.substr(question + 1);
  std::string why;
  // BadName is the starting value so that an empty name is refused without asking the handler.
  RtmpPublishHandler::Verdict verdict = RtmpPublishHandler::Verdict::BadName;
  if (request_.name.empty()) {
    why = "no stream name";
  } else {
    verdict = handler_.OnPublish(request_, why);
  }
  // No answer is sent yet. Messages sees the Deciding state as soon as this returns and holds the
  // rest of the input until Decide brings the verdict to Answer.
  if (verdict == RtmpPublishHandler::Verdict::Pending) {
    state_ = State::Deciding;
    return true;
  }
  return Answer(verdict, why, out);
}

// Turns a final verdict into the client's answer, either straight from OnPublish or later from
// Decide. Anything but BadName and Failed counts as acceptance, so Pending must not get here. A
// refusal is appended to `out` before Close, so the caller still has bytes to send when the
// session reports that it is closed.
bool RtmpPublishSession::Answer(RtmpPublishHandler::Verdict verdict,
                                const std::string& why,
                                std::vector<unsigned char>& out) {
  if (verdict == RtmpPublishHandler::Verdict::BadName ||
      verdict == RtmpPublishHandler::Verdict::Failed) {
    const bool badName = verdict == RtmpPublishHandler::Verdict::BadName;
    const std::string text = !why.empty() ? why
                             : badName    ? "bad name"
                                          : "refused";
    SendStatus(
        "error",
        badName ? "NetStream.Publish.BadName" : "NetStream.Publish.Failed",
        text, out);
    return Close("publish '" + Shown(request_.name) + "' refused: " + text),
           false;
  }
  published_ = true;
  // From here on Handle lets audio, video and aggregates through, provided they name
  // publishStream_.
  state_ = State::Publishing;
  Send(MakeUserControl(StreamBeginEvent, publishStream_), out);
  SendStatus("status", "NetStream.Publish.Start",
             request_.name + " is now published", out);
  return true;
}

// Ends the publish but not the connection: commands are still answered, while media is dropped
// because the state is no longer Publishing.
void RtmpPublishSession::EndPublish() {
  state_ = State::Unpublished;
  handler_.OnUnpublish();
}

}  // namespace Server
}  // namespace Halvex
