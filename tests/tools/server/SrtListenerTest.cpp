/*
 * Runs SrtListener against real libsrt callers on the loopback address. TestHandler admits or
 * refuses by stream id and opens a Publish or Watch session. The sessions record into a shared
 * Seen what arrived and how they closed, and the tests wait on it with a time limit. Refusal codes
 * are read from the caller's side and compared with the listener's figures. A listener must be
 * started before its port can be read and a caller connected.
 */
#include "SrtListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <srt/srt.h>

namespace Halvex {
namespace Server {
namespace {

// A limit and not a delay: waits end as soon as their condition holds.
constexpr auto Patience = std::chrono::seconds(20);
// Each message is filled with its own number, so the count must stay within what one byte can tell
// apart.
constexpr size_t Messages = 40;

// What the sessions saw, for the test to wait on.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<unsigned char> published;
  size_t closed = 0;
  size_t closedBroken = 0;

  // The condition runs with `mutex` held, so it may read the fields directly but must not lock
  // again. The result is false if the time runs out first.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, Patience, [&] { return condition(); });
  }
  // `closedBroken` counts a part of `closed`, so a session that broke adds to both.
  void Closed(bool broken) {
    std::lock_guard<std::mutex> hold(mutex);
    ++closed;
    if (broken) ++closedBroken;
    changed.notify_all();
  }
};

class Publish final : public SrtSession {
 public:
  explicit Publish(Seen& seen) : seen_(seen) {}
  // Reads until the connection answers Again, so that no message is left behind after one
  // readiness call. False is returned only once the connection is closed.
  bool OnReadable(SrtConnection& connection) override {
    unsigned char message[SrtConnection::MaxReceiveBytes];
    size_t size = 0;
    while (true) {
      const auto result = connection.Receive(message, size);
      if (result == SrtConnection::Result::Again) return true;
      if (result == SrtConnection::Result::Closed) return false;
      // Taken after Receive and released for each message, so a waiting test can look at the bytes
      // in between.
      std::lock_guard<std::mutex> hold(seen_.mutex);
      seen_.published.insert(seen_.published.end(), message, message + size);
      seen_.changed.notify_all();
    }
  }
  bool OnWritable(SrtConnection&) override { return true; }
  bool Service(SrtConnection&, Clock::time_point) override { return true; }
  void OnClosed(bool broken) override { seen_.Closed(broken); }

 private:
  Seen& seen_;
};

// Sends Messages numbered messages of the largest payload, as soon as
// libsrt takes them.
class Watch final : public SrtSession {
 public:
  explicit Watch(Seen& seen) : seen_(seen) {}
  bool OnReadable(SrtConnection&) override { return true; }
  // Sending is tried from here and from Service, so it starts and resumes whichever of the two is
  // called first.
  bool OnWritable(SrtConnection& connection) override {
    return Pump(connection);
  }
  bool Service(SrtConnection& connection, Clock::time_point) override {
    return Pump(connection);
  }
  void OnClosed(bool broken) override { seen_.Closed(broken); }

 private:
  // `next_` moves on only after a message was taken. If message 17 gets Again, the next call
  // builds 17 anew and sends it, so none is lost or doubled. After the last message it keeps
  // returning true, which leaves the session open until the caller goes or the listener stops.
  bool Pump(SrtConnection& connection) {
    while (next_ < Messages) {
      std::vector<unsigned char> message(SrtConnection::MaxPayloadBytes,
                                         static_cast<unsigned char>(next_));
      const auto result = connection.Send(message.data(), message.size());
      if (result == SrtConnection::Result::Again) return true;
      if (result == SrtConnection::Result::Closed) return false;
      ++next_;
    }
    return true;
  }
  Seen& seen_;
  size_t next_ = 0;
};

class TestHandler final : public SrtListener::Handler {
 public:
  explicit TestHandler(Seen& seen) : seen_(seen) {}
  // A refusal already found in the stream id goes first, before the name is looked at. The names
  // "taken" and "gone" stand in for a registry's answers.
  SrtRefusal Admit(const SrtStreamId& request, const std::string&) override {
    if (request.refusal != SrtRefusal::None) return request.refusal;
    if (request.name == "taken") return SrtRefusal::Taken;
    if (request.name == "gone") return SrtRefusal::NotLive;
    return SrtRefusal::None;
  }
  std::unique_ptr<SrtSession> Open(SrtConnection&,
                                   const SrtStreamId& request) override {
    if (request.mode == SrtMode::Publish)
      return std::make_unique<Publish>(seen_);
    return std::make_unique<Watch>(seen_);
  }

 private:
  Seen& seen_;
};

// A blocking caller of libsrt's own, as any SRT client would be.
class Caller {
 public:
  // Never fails itself: the outcome is kept for Connected and RejectReason. The options are set
  // before srt_connect because they take part in the handshake.
  Caller(uint16_t port, const std::string& streamId,
         const std::string& passphrase = "") {
    socket_ = srt_create_socket();
    // In milliseconds, so a caller that gets no answer gives up after five seconds.
    const int timeout = 5000;
    srt_setsockflag(socket_, SRTO_CONNTIMEO, &timeout, sizeof timeout);
    // An empty id is not set at all, so the listener meets a caller that named nothing.
    if (!streamId.empty()) {
      srt_setsockflag(socket_, SRTO_STREAMID, streamId.data(),
                      static_cast<int>(streamId.size()));
    }
    if (!passphrase.empty()) {
      srt_setsockflag(socket_, SRTO_PASSPHRASE, passphrase.data(),
                      static_cast<int>(passphrase.size()));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ =
        srt_connect(socket_, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == 0;
  }
  ~Caller() { srt_close(socket_); }

  bool Connected() const { return connected_; }
  // Needs the socket still open, so it is asked before the caller is destroyed.
  int RejectReason() const { return srt_getrejectreason(socket_); }
  SRTSOCKET Socket() const { return socket_; }

 private:
  SRTSOCKET socket_ = SRT_INVALID_SOCK;
  bool connected_ = false;
};

// Polls what no callback signals, within the patience.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint16_t PortOf(const SrtListener& listener) {
  const std::string endpoint = listener.Endpoint();
  return static_cast<uint16_t>(
      std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

SrtListener::Settings OnAnyPort(const std::string& passphrase = "") {
  SrtListener::Settings settings;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // number is known only after Start, through PortOf.
  settings.port = 0;
  settings.passphrase = passphrase;
  return settings;
}

// Callers outlive a listener's Stop, which ends its own use of libsrt.
class SrtListenerTest : public ::testing::Test {
 protected:
  // srt_startup returns a negative value on failure. A test's own callers are destroyed before
  // TearDown, so their sockets close before srt_cleanup.
  void SetUp() override { ASSERT_GE(srt_startup(), 0); }
  void TearDown() override { srt_cleanup(); }

  // A listener of the test handler on a free port, started.
  std::unique_ptr<SrtListener> Listening(const std::string& passphrase = "") {
    auto listener =
        std::make_unique<SrtListener>(OnAnyPort(passphrase), handler);
    std::string error;
    EXPECT_EQ(listener->Start(error), SrtListener::StartResult::Listening)
        << error;
    return listener;
  }

  // The handler refers to `seen`, so `seen` is declared first. Both outlive the listeners, which
  // are locals of the tests.
  Seen seen;
  TestHandler handler{seen};
};

struct RefusalCase {
  const char* streamId;
  int reason;
};

TEST_F(SrtListenerTest, RefusesBeforeAcceptingWithTheCodeOfEachReason) {
  const std::unique_ptr<SrtListener> started = Listening();
  SrtListener& listener = *started;
  // Each expected reason is an HTTP-style status added to SRT_REJC_PREDEFINED. The missing id and
  // the name with a slash both count as malformed, hence 400 twice and refusedMalformed at 2
  // below.
  const RefusalCase cases[] = {
      {"", SRT_REJC_PREDEFINED + 400},
      {"publish:a/b", SRT_REJC_PREDEFINED + 400},
      {"#!::r=cam1,m=bidirectional", SRT_REJC_PREDEFINED + 403},
      {"play:gone", SRT_REJC_PREDEFINED + 404},
      {"publish:taken", SRT_REJC_PREDEFINED + 409},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.streamId);
    Caller caller(PortOf(listener), c.streamId);
    EXPECT_FALSE(caller.Connected());
    EXPECT_EQ(caller.RejectReason(), c.reason);
  }
  const SrtListener::Figures figures = listener.CurrentFigures();
  EXPECT_EQ(figures.refusedMalformed, 2u);
  EXPECT_EQ(figures.refusedNotAllowed, 1u);
  EXPECT_EQ(figures.refusedNotLive, 1u);
  EXPECT_EQ(figures.refusedTaken, 1u);
  EXPECT_EQ(figures.accepted, 0u);
  listener.Stop();
  // A refused caller never got a session, so there is none to close.
  EXPECT_EQ(seen.closed, 0u);
}

TEST_F(SrtListenerTest, CarriesAPublishersMessagesInAndAViewersOut) {
  const std::unique_ptr<SrtListener> started = Listening();
  SrtListener& listener = *started;

  Caller publisher(PortOf(listener), "publish:cam1");
  ASSERT_TRUE(publisher.Connected()) << publisher.RejectReason();
  std::vector<unsigned char> sent;
  for (size_t i = 0; i < Messages; ++i) {
    // The publisher's messages are filled with 1 to 40 and the viewer's with 0 to 39. The two
    // directions are separate: Watch makes what the viewer receives.
    std::vector<unsigned char> message(SrtConnection::MaxPayloadBytes,
                                       static_cast<unsigned char>(i + 1));
    ASSERT_EQ(srt_sendmsg2(publisher.Socket(),
                           reinterpret_cast<const char*>(message.data()),
                           static_cast<int>(message.size()), nullptr),
              static_cast<int>(message.size()));
    sent.insert(sent.end(), message.begin(), message.end());
  }
  EXPECT_TRUE(
      seen.WaitFor([&] { return seen.published.size() >= sent.size(); }));
  // Compared as one run of bytes, which also checks the order. All that was sent has arrived by
  // now, so nothing more is being added.
  EXPECT_EQ(seen.published, sent);

  Caller viewer(PortOf(listener), "play:cam1");
  ASSERT_TRUE(viewer.Connected()) << viewer.RejectReason();
  for (size_t i = 0; i < Messages; ++i) {
    char message[SrtConnection::MaxReceiveBytes];
    const int got =
        srt_recvmsg2(viewer.Socket(), message, sizeof message, nullptr);
    // One receive call returns one message, so the size shows that message boundaries survive.
    ASSERT_EQ(got, static_cast<int>(SrtConnection::MaxPayloadBytes)) << i;
    EXPECT_EQ(static_cast<unsigned char>(message[0]),
              static_cast<unsigned char>(i));
  }
  // Both sessions are still open, the viewer's too although it has sent everything.
  EXPECT_EQ(listener.CurrentFigures().open, 2u);

  // A caller that leaves: its session hears of it; the others at Stop.
  srt_close(publisher.Socket());
  EXPECT_TRUE(seen.WaitFor([&] { return seen.closed == 1; }));
  EXPECT_EQ(seen.closedBroken, 1u);
  listener.Stop();
  // Read straight after Stop, so Stop must have told the viewer's session before it returns. That
  // close is not a broken one: the count stays at the publisher's 1.
  EXPECT_EQ(seen.closed, 2u);
  EXPECT_EQ(seen.closedBroken, 1u);
}

TEST_F(SrtListenerTest, WithAPassphraseRefusesCallersWithoutItOrWithAnother) {
  const std::unique_ptr<SrtListener> started =
      Listening("correct horse battery");
  SrtListener& listener = *started;
  {
    Caller none(PortOf(listener), "publish:cam1");
    EXPECT_FALSE(none.Connected());
    // The two reasons differ: UNSECURE when just one side has a passphrase, BADSECRET when both
    // have one and they do not match.
    EXPECT_EQ(none.RejectReason(), SRT_REJ_UNSECURE);
  }
  {
    Caller wrong(PortOf(listener), "publish:cam1", "wrong horse battery");
    EXPECT_FALSE(wrong.Connected());
    EXPECT_EQ(wrong.RejectReason(), SRT_REJ_BADSECRET);
  }
  Caller right(PortOf(listener), "publish:cam1", "correct horse battery");
  EXPECT_TRUE(right.Connected()) << right.RejectReason();
  // The caller is connected before the listener's thread has taken it.
  EXPECT_TRUE(
      Eventually([&] { return listener.CurrentFigures().accepted == 1; }));
}

TEST_F(SrtListenerTest, NamesWhatItCannotStart) {
  std::string error;
  {
    SrtListener::Settings settings = OnAnyPort();
    // A host name is not looked up: the address must be numeric, and this ends as BadUsage.
    settings.address = "localhost";
    SrtListener listener(settings, handler);
    EXPECT_EQ(listener.Start(error), SrtListener::StartResult::BadUsage);
    EXPECT_NE(error.find("not an IP address"), std::string::npos) << error;
  }
  {
    // "short" has 5 characters, below the 10 that the message names as the least.
    SrtListener listener(OnAnyPort("short"), handler);
    EXPECT_EQ(listener.Start(error), SrtListener::StartResult::BadUsage);
    EXPECT_NE(error.find("10 to 79"), std::string::npos) << error;
  }
  SrtListener first(OnAnyPort(), handler);
  ASSERT_EQ(first.Start(error), SrtListener::StartResult::Listening) << error;
  SrtListener::Settings same = OnAnyPort();
  same.port = PortOf(first);
  SrtListener second(same, handler);
  // The settings are well formed, so this is Failed and not BadUsage: `first` still holds the
  // port. The address was left unset, and the message names the loopback address in its place.
  EXPECT_EQ(second.Start(error), SrtListener::StartResult::Failed);
  EXPECT_NE(error.find("cannot listen on srt://127.0.0.1:" +
                       std::to_string(same.port)),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
