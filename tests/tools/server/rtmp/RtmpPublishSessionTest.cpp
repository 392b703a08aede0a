/*
 * Runs whole publish sessions against RtmpPublishSession without a network. Session plays the
 * client: it encodes commands and media, passes the bytes to the session under test and decodes
 * what comes back into `answers`, where LastCode and Reply search. FakeHandler stands on the other
 * side, gives the verdict a test has set and gathers the FLV bytes, which Tags splits up for
 * checking. A session has to go through the handshake, connect, createStream and publish in that
 * order before media counts, and many of the tests leave this path at one point to see how it is
 * refused.
 */
#include "RtmpPublishSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;
using Status = RtmpPublishSession::Status;
using Verdict = RtmpPublishHandler::Verdict;

// Tests set `verdict` and `reason` before the client publishes, because OnPublish answers at once
// from whatever they hold then. Everything received is kept for the checks afterwards.
class FakeHandler : public RtmpPublishHandler {
 public:
  Verdict OnPublish(const RtmpPublishRequest& request,
                    std::string& why) override {
    requests.push_back(request);
    why = reason;
    return verdict;
  }
  void OnFlv(const unsigned char* data, size_t size) override {
    // Appended over all calls, so `flv` is one continuous file from the header on, however the
    // session divides its output.
    flv.insert(flv.end(), data, data + size);
  }
  // A count rather than a flag, so that a second call for the same publish is noticed.
  void OnUnpublish() override { ++unpublished; }

  Verdict verdict = Verdict::Accepted;
  std::string reason;
  std::vector<RtmpPublishRequest> requests;
  Bytes flv;
  int unpublished = 0;
};

AmfValue S(const char* text) { return AmfValue::String(text); }
AmfValue N(double number) { return AmfValue::Number(number); }

// Plays the client: writes its messages and reads the server's answers.
class Session {
 public:
  explicit Session(size_t maxMessage = 1024 * 1024)
      : session(handler, maxMessage) {}

  // Reads the server's answers in `out`.
  void Feed(const Bytes& out) { Answers(out); }
  // The answers are decoded even when the status is Close, since a refusal sends its status code
  // in those last bytes and LastCode has to find it.
  Status Send(const Bytes& bytes) {
    Bytes out;
    const Status status = session.Feed(bytes.data(), bytes.size(), out);
    Answers(out);
    return status;
  }
  Status Hello() {
    // C0, C1 and C2 in one go, without waiting for the server's answer in between. The session
    // takes a C2 that does not repeat S1.
    Bytes hello(1 + 2 * RtmpHandshake::BlockSize, 0x11);
    hello[0] = 3;
    // Bytes 5 to 8 of the hello are bytes 4 to 7 of C1, its version, because C0 comes first.
    hello[5] = hello[6] = hello[7] = hello[8] = 0;  // the plain form
    return Send(hello);
  }
  // All messages pass through the one `writer`, which keeps the header history the session's
  // reader relies on; a second writer for the same session would break that match. No chunk size
  // is ever announced, so longer payloads arrive in chunks of 128 bytes.
  Status Message(uint8_t type, uint32_t streamId, uint32_t timestamp,
                 const Bytes& payload, uint32_t chunkStream = 6) {
    RtmpMessage message;
    message.chunkStream = chunkStream;
    message.type = type;
    message.streamId = streamId;
    message.timestamp = timestamp;
    message.payload = payload;
    Bytes bytes;
    writer.Write(message, bytes);
    return Send(bytes);
  }
  // The values are encoded one after the other with nothing around them, which is how a command
  // lists its name, transaction id and arguments. Commands for the connection itself (stream 0) go
  // on chunk stream 3, the others on 8.
  Status Command(uint32_t streamId, const std::vector<AmfValue>& values) {
    Bytes payload;
    for (const AmfValue& value : values) WriteAmf(payload, value);
    return Message(Amf0CommandMessage, streamId, 0, payload,
                   streamId == 0 ? 3 : 8);
  }
  // Includes the handshake, so it can be called once per Session: a second hello would be read as
  // chunks. A test that needs another connect sends the command itself.
  Status Connect(const char* app = "live") {
    Hello();
    return Command(
        0, {S("connect"), N(1),
            AmfValue::Object({{"app", S(app)},
                              {"type", S("nonprivate")},
                              {"tcUrl", S("rtmp://127.0.0.1:1935/live")}})});
  }
  // The whole sequence up to an accepted publish of `name`.
  Status Publish(const char* name) {
    // Sends the publish on stream 1 without reading the reply to createStream, relying on the
    // session numbering its streams from 1. The transaction ids 1 to 5 are used up here, so later
    // commands that want a reply need others.
    Connect();
    Command(0, {S("releaseStream"), N(2), AmfValue::Null(), S(name)});
    Command(0, {S("FCPublish"), N(3), AmfValue::Null(), S(name)});
    Command(0, {S("createStream"), N(4), AmfValue::Null()});
    return Command(1,
                   {S("publish"), N(5), AmfValue::Null(), S(name), S("live")});
  }

  // The last status code the server sent (onStatus, _result or _error).
  std::string LastCode() const {
    // Goes from the newest answer back; testing before the decrement lets an unsigned index end at
    // 0 and copes with no answers at all. The status object is the fourth value. A reply to
    // createStream has a plain number there, which holds no "code", so it is passed over and the
    // search goes on to older answers.
    for (size_t i = answers.size(); i-- > 0;) {
      if (answers[i].type != Amf0CommandMessage) continue;
      const std::vector<AmfValue> values = Values(answers[i]);
      if (values.size() >= 4) {
        if (const AmfValue* code = values[3].Find("code")) return code->string;
      }
    }
    return "";
  }
  // The answers to the command with this transaction id.
  std::vector<AmfValue> Reply(double transaction) const {
    for (const RtmpMessage& answer : answers) {
      if (answer.type != Amf0CommandMessage) continue;
      std::vector<AmfValue> values = Values(answer);
      if (values.size() >= 2 && values[1].number == transaction) return values;
    }
    return {};
  }
  // Read returns false at the end of the payload as well as on an error. The check of Error()
  // afterwards tells the two apart, so a malformed answer fails the test instead of looking like a
  // short one.
  static std::vector<AmfValue> Values(const RtmpMessage& message) {
    std::vector<AmfValue> values;
    AmfReader reader(message.payload.data(), message.payload.size());
    AmfValue value;
    while (reader.Read(value)) values.push_back(value);
    EXPECT_EQ(reader.Error(), "");
    return values;
  }

  uint32_t AnswerChunkSize() const { return reader_.ChunkSize(); }

  // The handler has to be declared before the session: members are built in this order and
  // destroyed in reverse, and the session is constructed with the handler.
  FakeHandler handler;
  RtmpPublishSession session;
  RtmpChunkWriter writer;
  std::vector<RtmpMessage> answers;

 private:
  void Answers(const Bytes& out) {
    size_t offset = 0;
    // S0, S1 and S2 are not chunks and must not reach the chunk reader. The remainder is counted
    // across calls, so the handshake may come in parts or share a buffer with the first messages.
    if (handshakeLeft_ > 0) {
      offset = std::min(out.size(), handshakeLeft_);
      handshakeLeft_ -= offset;
    }
    // One buffer often holds several messages. An incomplete one stays in `reader_` until the next
    // call, and Set Chunk Size is taken by the reader itself and so never appears in `answers`.
    while (offset < out.size()) {
      size_t used = 0;
      RtmpMessage message;
      const auto status =
          reader_.Read(out.data() + offset, out.size() - offset, used, message);
      ASSERT_NE(status, RtmpChunkReader::Status::Failed) << reader_.Error();
      offset += used;
      if (status == RtmpChunkReader::Status::Message)
        answers.push_back(message);
    }
  }
  size_t handshakeLeft_ = 1 + 2 * RtmpHandshake::BlockSize;
  RtmpChunkReader reader_;
};

// FLV tags of the handler's bytes after the file header.
struct Tag {
  uint8_t type;
  uint32_t timestamp;
  Bytes data;
};

// The first 13 bytes are the 9-byte file header and a 4-byte size of the tag before, which is 0
// there. Each tag then takes 15 bytes besides its data: 11 of header in front and a 4-byte size
// behind.
std::vector<Tag> Tags(const Bytes& flv) {
  std::vector<Tag> tags;
  EXPECT_GE(flv.size(), 13u);
  size_t offset = 13;
  while (offset + 15 <= flv.size()) {
    const unsigned char* tag = flv.data() + offset;
    const size_t size = size_t{tag[1]} << 16 | size_t{tag[2]} << 8 | tag[3];
    EXPECT_LE(offset + 15 + size, flv.size());
    // The EXPECT above only reports; this stops the loop before it reads outside the buffer.
    if (offset + 15 + size > flv.size()) break;
    // FLV stores the low 24 bits first and the top 8 bits after them. 0x1000021 comes as 00 00 21
    // in bytes 4 to 6 and 01 in byte 7.
    const uint32_t timestamp = uint32_t{tag[7]} << 24 | uint32_t{tag[4]} << 16 |
                               uint32_t{tag[5]} << 8 | tag[6];
    const unsigned char* end = tag + 11 + size;
    // The size behind a tag counts its header as well, so 9,000 bytes of data give 9,011.
    EXPECT_EQ(size_t{end[0]} << 24 | size_t{end[1]} << 16 |
                  size_t{end[2]} << 8 | end[3],
              11 + size);
    tags.push_back({tag[0], timestamp, Bytes(tag + 11, end)});
    offset += 15 + size;
  }
  // Bytes left over here mean an incomplete tag at the end.
  EXPECT_EQ(offset, flv.size());
  return tags;
}

TEST(RtmpPublishSession, ServesThePublishSequenceAndTurnsMediaIntoFlv) {
  Session client;
  EXPECT_EQ(client.Connect(), Status::Open);
  EXPECT_EQ(client.LastCode(), "NetConnection.Connect.Success");
  // Before the result: the window, the peer bandwidth and our chunk size
  // (which the client's reader takes itself).
  ASSERT_EQ(client.answers.size(), 3u);
  EXPECT_EQ(client.answers[0].type, WindowAcknowledgementSizeMessage);
  EXPECT_EQ(client.answers[1].type, SetPeerBandwidthMessage);
  EXPECT_EQ(client.AnswerChunkSize(), RtmpPublishSession::OutChunkSize);
  EXPECT_EQ(client.Reply(1)[0].string, "_result");

  client.Command(
      0, {S("releaseStream"), N(2), AmfValue::Null(), S("cam1?key=abc")});
  client.Command(0,
                 {S("FCPublish"), N(3), AmfValue::Null(), S("cam1?key=abc")});
  client.Command(0, {S("createStream"), N(4), AmfValue::Null()});
  // Both commands have to be answered, although the stream name is handed to the handler only with
  // the publish that follows.
  EXPECT_EQ(client.Reply(2)[0].string, "_result");
  EXPECT_EQ(client.Reply(3)[0].string, "_result");
  const std::vector<AmfValue> created = client.Reply(4);
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[3].number, 1);

  EXPECT_EQ(client.Command(1, {S("publish"), N(5), AmfValue::Null(),
                               S("cam1?key=abc"), S("live")}),
            Status::Open);
  EXPECT_EQ(client.LastCode(), "NetStream.Publish.Start");
  ASSERT_EQ(client.handler.requests.size(), 1u);
  EXPECT_EQ(client.handler.requests[0].app, "live");
  // The session splits what the client sends at the question mark, so "cam1?key=abc" reaches the
  // handler as the name "cam1" and the query "key=abc".
  EXPECT_EQ(client.handler.requests[0].name, "cam1");
  EXPECT_EQ(client.handler.requests[0].query, "key=abc");
  EXPECT_EQ(client.session.GetState(), RtmpPublishSession::State::Publishing);

  Bytes metadata;
  WriteAmf(metadata, S("@setDataFrame"));
  Bytes kept;  // what the FLV script tag holds
  WriteAmf(kept, S("onMetaData"));
  AmfValue properties;
  properties.type = AmfValue::Type::EcmaArray;
  properties.properties = {
      {"videocodecid", N(7)}, {"audiocodecid", N(10)}, {"width", N(640)}};
  WriteAmf(kept, properties);
  // The message is "@setDataFrame" followed by exactly the bytes in `kept`. The script tag has to
  // drop that first string and carry the rest unchanged, which the comparison with `kept` below
  // proves.
  metadata.insert(metadata.end(), kept.begin(), kept.end());
  client.Message(Amf0DataMessage, 1, 0, metadata, 4);
  const Bytes avcHeader = {0x17, 0x00, 0x00, 0x00, 0x00,
                           0x01, 0x64, 0x00, 0x1F};
  const Bytes aacHeader = {0xAF, 0x00, 0x11, 0x90};
  // Long enough to need many chunks on the way in and still come out as one tag.
  const Bytes keyFrame(9000, 0x17);
  client.Message(VideoMessage, 1, 0, avcHeader);
  client.Message(AudioMessage, 1, 0, aacHeader, 4);
  client.Message(VideoMessage, 1, 40, keyFrame);
  client.Message(AudioMessage, 1, 0x1000021, Bytes{0xAF, 0x01, 0x42},
                 4);  // past 24 bits
  client.Message(VideoMessage, 2, 80,
                 keyFrame);  // another message stream: dropped
  client.Command(1,
                 {S("FCUnpublish"), N(6), AmfValue::Null(), S("cam1?key=abc")});
  EXPECT_EQ(client.LastCode(), "NetStream.Unpublish.Success");
  EXPECT_EQ(client.handler.unpublished, 1);
  client.Command(0, {S("deleteStream"), N(7), AmfValue::Null(), N(1)});
  // FCUnpublish has already ended the publish, so deleting the stream must not report the end a
  // second time.
  EXPECT_EQ(client.handler.unpublished, 1);

  const Bytes header(client.handler.flv.begin(),
                     client.handler.flv.begin() + 13);
  // The fifth byte holds the track flags, 4 for audio and 1 for video, so 5 announces both. The 9
  // is the header's own length, and the last four zeros are the size of the tag before the first.
  EXPECT_EQ(header, (Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));
  const std::vector<Tag> tags = Tags(client.handler.flv);
  // The script tag, the two codec headers, the key frame and the late audio. The frame sent on
  // stream 2 would have been a sixth.
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0].type, FlvScriptTag);
  EXPECT_EQ(tags[0].data, kept);
  EXPECT_EQ(tags[1].type, FlvVideoTag);
  EXPECT_EQ(tags[1].data, avcHeader);
  EXPECT_EQ(tags[2].type, FlvAudioTag);
  EXPECT_EQ(tags[2].data, aacHeader);
  EXPECT_EQ(tags[3].timestamp, 40u);
  EXPECT_EQ(tags[3].data, keyFrame);
  EXPECT_EQ(tags[4].timestamp, 0x1000021u);
}

// The header goes out ahead of the first tag, so the flags have to be decided from the metadata
// or, if media comes first, without it. Naming just one codec id leaves out the other track;
// naming none says nothing about the tracks, and both are flagged.
TEST(RtmpPublishSession, TheFlvHeaderFlagsTheTracksTheMetadataAnnounces) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, AmfValue>>
        metadata;  // none: media first
    unsigned char flags;
  } cases[] = {
      {"video and audio",
       {{"videocodecid", N(7)}, {"audiocodecid", N(10)}},
       0x05},
      {"video only", {{"videocodecid", N(7)}, {"width", N(320)}}, 0x01},
      {"no codec ids", {{"width", N(320)}}, 0x05},
      {"no metadata", {}, 0x05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session client;
    client.Publish("cam1");
    // An empty list stands for a client that sends no metadata message at all, not for one that
    // sends an empty object.
    if (!c.metadata.empty()) {
      Bytes metadata;
      WriteAmf(metadata, S("@setDataFrame"));
      WriteAmf(metadata, S("onMetaData"));
      WriteAmf(metadata, AmfValue::Object(c.metadata));
      client.Message(Amf0DataMessage, 1, 0, metadata, 4);
    }
    client.Message(VideoMessage, 1, 0, Bytes{0x17, 0x00, 0x00, 0x00, 0x00});
    ASSERT_GE(client.handler.flv.size(), 13u);
    EXPECT_EQ(client.handler.flv[4], c.flags);
    // The script tag and the frame, or the frame alone when there was no metadata.
    EXPECT_EQ(Tags(client.handler.flv).size(), c.metadata.empty() ? 1u : 2u);
  }
}

TEST(RtmpPublishSession, MediaBeforePublishIsDropped) {
  Session client;
  client.Connect();
  client.Command(0, {S("createStream"), N(2), AmfValue::Null()});
  // Stream 1 exists by now but nothing has been published on it, so the frame is not handed on.
  client.Message(VideoMessage, 1, 0, Bytes{0x17, 0x01});
  EXPECT_TRUE(client.handler.flv.empty());
}

// `act` is a plain function pointer, so the lambdas in the table cannot capture anything; what
// they need they reach through the Session they are given.
struct Refusal {
  const char* what;
  // What the client does after the handshake.
  void (*act)(Session&);
  const char* code;    // the status the client gets, "" for none
  const char* reason;  // what the close reason holds
};

// `fourCc` has to hold at least four characters, since exactly four are copied, without the
// terminating zero. In 0x90 the top bit marks the enhanced form, the next three bits (1) a key
// frame and the low four (0) the start of a sequence.
Bytes EnhancedVideo(const char* fourCc) {
  Bytes tag = {0x90};  // IsExHeader, key frame, sequence start
  tag.insert(tag.end(), fourCc, fourCc + 4);
  tag.insert(tag.end(), {0x01, 0x02, 0x03});
  return tag;
}

TEST(RtmpPublishSession, RefusesAndClosesWithTheStatusClientsWaitFor) {
  // Every case runs against a new Session and must end in Closed. The reasons are searched for as
  // part of the close reason, so they may leave out text around them.
  const Refusal cases[] = {
      {"another app", [](Session& s) { s.Connect("vod"); },
       "NetConnection.Connect.Rejected", "app 'vod' rejected"},
      {"a name the handler turns down",
       [](Session& s) {
         // The verdict has to be in place before Publish, which runs through to the handler's
         // answer.
         s.handler.verdict = Verdict::BadName;
         s.handler.reason = "the stream is live already";
         s.Publish("cam1");
       },
       "NetStream.Publish.BadName",
       "publish 'cam1' refused: the stream is live already"},
      {"no name", [](Session& s) { s.Publish(""); },
       "NetStream.Publish.BadName", "refused: no stream name"},
      {"a name that would forge a log line",
       [](Session& s) {
         s.handler.verdict = Verdict::BadName;
         // The close reason must stay on one line, so the line break in the name comes out as a
         // question mark in the expected text.
         s.Publish("a\nlivemedia-server: forged");
       },
       "NetStream.Publish.BadName",
       "publish 'a?livemedia-server: forged' refused"},
      {"a server at its limit",
       [](Session& s) {
         s.handler.verdict = Verdict::Failed;
         s.handler.reason = "server at its limit";
         s.Publish("cam1");
       },
       "NetStream.Publish.Failed", "refused: server at its limit"},
      {"publish before connect",
       [](Session& s) {
         // The handshake alone, so that the command is the first thing the session reads as a
         // chunk.
         s.Hello();
         s.Command(
             1, {S("publish"), N(0), AmfValue::Null(), S("cam1"), S("live")});
       },
       "", "publish before connect"},
      {"createStream before connect",
       [](Session& s) {
         s.Hello();
         s.Command(0, {S("createStream"), N(2), AmfValue::Null()});
       },
       "", "createStream before connect"},
      {"a second connect",
       [](Session& s) {
         s.Connect();
         s.Command(
             0, {S("connect"), N(2), AmfValue::Object({{"app", S("live")}})});
       },
       "", "a second connect"},
      {"publish on a stream not created",
       [](Session& s) {
         s.Connect();
         s.Command(
             1, {S("publish"), N(0), AmfValue::Null(), S("cam1"), S("live")});
       },
       "", "publish on a stream that was not created"},
      {"H.265 in the enhanced form",
       [](Session& s) {
         s.Publish("cam1");
         s.Message(VideoMessage, 1, 0, EnhancedVideo("hvc1"));
       },
       "NetStream.Publish.Failed",
       "codec H.265 (hvc1) over enhanced RTMP is not supported"},
      {"AV1 announced in the metadata",
       [](Session& s) {
         s.Publish("cam1");
         Bytes metadata;
         WriteAmf(metadata, S("@setDataFrame"));
         WriteAmf(metadata, S("onMetaData"));
         // Here the codec id is four characters packed into a number: 61 76 30 31 are the ASCII
         // codes of "av01", the name the close reason shows.
         WriteAmf(metadata,
                  AmfValue::Object({{"videocodecid", N(0x61763031)}}));
         s.Message(Amf0DataMessage, 1, 0, metadata, 4);
       },
       "NetStream.Publish.Failed",
       "codec AV1 (av01) over enhanced RTMP is not supported"},
      {"Opus audio in the enhanced form",
       [](Session& s) {
         s.Publish("cam1");
         // The high four bits of the first byte are 9, which marks the enhanced form for audio;
         // the four characters after it name the codec.
         s.Message(AudioMessage, 1, 0, Bytes{0x90, 'O', 'p', 'u', 's', 0x00},
                   4);
       },
       "NetStream.Publish.Failed",
       "codec Opus (Opus) over enhanced RTMP is not supported"},
      {"a play",
       [](Session& s) {
         s.Connect();
         s.Command(0, {S("createStream"), N(2), AmfValue::Null()});
         s.Command(1, {S("play"), N(0), AmfValue::Null(), S("cam1")});
       },
       "NetStream.Play.Failed", "play is not served"},
      {"AMF nested 10,000 deep",
       [](Session& s) {
         s.Hello();
         Bytes payload;
         WriteAmf(payload, S("connect"));
         WriteAmf(payload, N(1));
         // At 40,000 bytes the payload stays well below the 1 MiB message limit, so the AMF reader
         // is what refuses it. The name in front is complete, which is why the reason can say
         // "connect".
         for (int i = 0; i < 10000; ++i)
           payload.insert(payload.end(), {0x03, 0x00, 0x01, 'a'});
         s.Message(Amf0CommandMessage, 0, 0, payload, 3);
       },
       "", "a malformed connect command: AMF nested too deep"},
      {"AMF cut short",
       [](Session& s) {
         s.Hello();
         // The string claims 7 characters and brings 3, so no name is known and the reason speaks
         // of just "a malformed command".
         s.Message(Amf0CommandMessage, 0, 0,
                   Bytes{0x02, 0x00, 0x07, 'c', 'o', 'n'}, 3);
       },
       "", "a malformed command: AMF value cut off"},
      {"random bytes after the handshake",
       [](Session& s) {
         s.Hello();
         // 0x45 is a type 1 header on chunk stream 5, which relies on an earlier header there that
         // never came.
         s.Send(Bytes{0x45, 0x13, 0x99, 0x00, 0x10, 0x00, 0x00, 0x08});
       },
       "", "chunk stream 5 continues without a header"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Session client;
    c.act(client);
    EXPECT_EQ(client.session.GetState(), RtmpPublishSession::State::Closed);
    EXPECT_NE(client.session.CloseReason().find(c.reason), std::string::npos)
        << client.session.CloseReason();
    // An empty code means that the code is not checked, rather than that none was sent: after a
    // second connect, the last code is still the success of the first.
    if (*c.code != '\0') {
      EXPECT_EQ(client.LastCode(), c.code);
    }
    // Closed for good: nothing more is read or answered.
    Bytes out;
    const Bytes more(100, 0x03);
    EXPECT_EQ(client.session.Feed(more.data(), more.size(), out),
              Status::Close);
    EXPECT_TRUE(out.empty());
  }
}

// Unlike the refusals above, this one keeps the connection open: the second stream gets an error
// status, the handler is not asked, and frames on stream 1 still come through.
TEST(RtmpPublishSession, ASecondPublishIsRefusedAndTheFirstGoesOn) {
  Session client;
  client.Publish("cam1");
  client.Command(0, {S("createStream"), N(6), AmfValue::Null()});
  EXPECT_EQ(client.Command(2, {S("publish"), N(0), AmfValue::Null(), S("cam2"),
                               S("live")}),
            Status::Open);
  EXPECT_EQ(client.LastCode(), "NetStream.Publish.BadConnection");
  EXPECT_EQ(client.handler.requests.size(), 1u);
  client.Message(VideoMessage, 1, 0, Bytes{0x17, 0x01, 0x00});
  EXPECT_EQ(Tags(client.handler.flv).size(), 1u);
}

// Feeds the session's answer to a publish it held, as its publisher would.
Status Decide(Session& client, Verdict verdict, const char* why) {
  Bytes out;
  const Status status = client.session.Decide(verdict, why, out);
  client.Feed(out);
  return status;
}

TEST(RtmpPublishSession,
     AHeldPublishIsAnsweredOnDecideAndWhatCameMeanwhileFollows) {
  struct Case {
    const char* what;
    Verdict verdict;
    Status status;
    const char* code;
    size_t tags;  // FLV tags handed on: the one sent while deciding
  };
  const Case cases[] = {
      {"allowed", Verdict::Accepted, Status::Open, "NetStream.Publish.Start",
       1},
      {"refused", Verdict::BadName, Status::Close, "NetStream.Publish.BadName",
       0},
      {"failed", Verdict::Failed, Status::Close, "NetStream.Publish.Failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session client;
    // With Pending the handler leaves the question open, and the session waits in Deciding until
    // Decide is called.
    client.handler.verdict = Verdict::Pending;
    EXPECT_EQ(client.Publish("cam1"), Status::Open);
    EXPECT_EQ(client.session.GetState(), RtmpPublishSession::State::Deciding);
    // No answer yet: the last is still the connect's.
    EXPECT_EQ(client.LastCode(), "NetConnection.Connect.Success");
    // Sent while the publish is undecided, so the session has to hold it. An acceptance hands it
    // on as the first tag; a refusal drops it, and not even the FLV header may come out.
    client.Message(VideoMessage, 1, 0, Bytes{0x17, 0x01, 0x00});
    EXPECT_TRUE(client.handler.flv.empty());
    EXPECT_EQ(Decide(client, c.verdict, "not yours"), c.status);
    EXPECT_EQ(client.LastCode(), c.code);
    // Tags expects a file header, so it cannot be used when nothing at all was handed on.
    if (c.tags == 0) {
      EXPECT_TRUE(client.handler.flv.empty());
    } else {
      EXPECT_EQ(Tags(client.handler.flv).size(), c.tags);
    }
  }
}

TEST(RtmpPublishSession, AClientThatFloodsAPublishBeingDecidedIsClosed) {
  Session client;
  client.handler.verdict = Verdict::Pending;
  client.Publish("cam1");
  // One byte more than may be held. These bytes would not make sense as chunks, but they are held
  // unread while the publish is undecided, so the amount is what closes the session.
  const Bytes flood(RtmpPublishSession::MaxHeldBytes + 1, 0x03);
  EXPECT_EQ(client.Send(flood), Status::Close);
  EXPECT_NE(
      client.session.CloseReason().find("before the publish was answered"),
      std::string::npos);
}

TEST(RtmpPublishSession, AcknowledgesEachWindowTheClientAsksFor) {
  Session client;
  client.Publish("cam1");
  // The window is sent big-endian: 0x00002710 is 10,000 bytes.
  client.Message(WindowAcknowledgementSizeMessage, 0, 0,
                 Bytes{0x00, 0x00, 0x27, 0x10}, 2);
  // Leaves out the answers to connect and publish, so that just those to the frames below are
  // searched.
  const size_t before = client.answers.size();
  // Five payloads of 4,000 bytes, plus the chunk headers between them, which count as received
  // bytes too. Together with what came before, this stays under three windows.
  for (int i = 0; i < 5; ++i)
    client.Message(VideoMessage, 1, 40 * i, Bytes(4000, 0x27));
  std::vector<uint32_t> acknowledged;
  for (size_t i = before; i < client.answers.size(); ++i) {
    const RtmpMessage& answer = client.answers[i];
    if (answer.type != AcknowledgementMessage) continue;
    // The payload is one big-endian number, the running total of bytes received and not the amount
    // since the last acknowledgement. Two of them in a row therefore differ by at least a whole
    // window.
    acknowledged.push_back(
        uint32_t{answer.payload[0]} << 24 | uint32_t{answer.payload[1]} << 16 |
        uint32_t{answer.payload[2]} << 8 | answer.payload[3]);
  }
  // 20,000 bytes in a 10,000-byte window: two acknowledgements, each of
  // every byte received by then.
  ASSERT_EQ(acknowledged.size(), 2u);
  EXPECT_LT(acknowledged[0], acknowledged[1]);
  EXPECT_GE(acknowledged[1] - acknowledged[0], 10000u);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
