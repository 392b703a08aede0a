/*
 * Records packets to real files in a scratch folder and compares them byte for byte with what
 * should be there. Start gives a tap for one stream, Live hands it packets, and End closes the
 * recording, while a writer thread does the disk work. That is why WaitWritten comes before a test
 * looks at files or final counters. The tests cover where a file may begin and turn, which names
 * are recorded, and how a full queue, a failed write or the end of the recorder affects a
 * recording.
 */
#include "Recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ServerTestPackets.h"

namespace Halvex {
namespace Server {
namespace {

namespace fs = std::filesystem;
using testing::Packet;

// Two transport stream packets' worth of bytes, 2 * 188 = 376, all set to the sync byte 0x47. Each
// recorded file has to begin with them.
const auto Tables =
    std::make_shared<const std::vector<unsigned char>>(376, 0x47);

// A fresh directory for one test.
std::string Folder(const std::string& test) {
  const std::string path =
      std::string(HALVEX_SERVER_TEST_WORK) + "/recorder-" + test;
  // Files left by an earlier run would be counted as this run's, so the folder is emptied first.
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

// The stream's files, oldest first (their names sort by time, then "-N").
std::vector<std::vector<unsigned char>> Files(const std::string& folder) {
  std::vector<std::string> names;
  // A stream that never wrote has no folder, and the directory iterator would throw on it.
  if (!fs::exists(folder)) return {};
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) {
              // Length goes first so that "-9" sorts before "-10", which plain text order would
              // reverse.
              return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
  std::vector<std::vector<unsigned char>> files;
  for (const std::string& name : names) {
    std::ifstream in(name, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
  }
  return files;
}

// What a file holds: the tables, then these packets' payloads.
std::vector<unsigned char> Expected(const std::vector<SharedPacket>& packets) {
  std::vector<unsigned char> bytes(*Tables);
  for (const SharedPacket& p : packets) {
    bytes.insert(bytes.end(), TsBytes(*p), TsBytes(*p) + TsSize(*p));
  }
  return bytes;
}

// One second in ticks of the 90 kHz clock that MPEG timestamps use.
constexpr int64_t Second = 90000;

SharedPacket Key(uint64_t sequence, int64_t dts) {
  return Packet(VideoKind, sequence, true, dts);
}
SharedPacket Delta(uint64_t sequence, int64_t dts) {
  return Packet(VideoKind, sequence, false, dts);
}

// The recorder's log, kept for the test to read.
class LogLines {
 public:
  std::function<void(const std::string&)> Sink() {
    // The function keeps a pointer to this object, so the LogLines must outlive the recorder.
    // Tests declare it first, and it is then destroyed last.
    return [this](const std::string& line) {
      // The writer thread adds lines while the test may be reading them.
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Returns a copy, so the caller can walk the lines without holding the lock.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

Recorder::Settings SettingsFor(const std::string& dir,
                               LogLines* log = nullptr) {
  Recorder::Settings settings;
  settings.directory = dir;
  if (log != nullptr) settings.log = log->Sink();
  return settings;
}

std::unique_ptr<Recorder> OpenRecorder(Recorder::Settings settings) {
  std::string error;
  std::unique_ptr<Recorder> recorder =
      Recorder::Open(std::move(settings), error);
  // ASSERT_TRUE returns without a value and can't be used in a function that returns one. Callers
  // repeat the check with ASSERT_TRUE before they use the pointer.
  EXPECT_TRUE(recorder) << error;
  return recorder;
}

TEST(Recorder, StartsAtTheFirstKeyFrameAndRotatesAtAKeyFrameAfterTheSegment) {
  const std::string dir = Folder("rotate");
  Recorder::Settings settings;
  settings.directory = dir;
  settings.segmentSeconds = 1;
  std::unique_ptr<Recorder> recorder = OpenRecorder(settings);
  ASSERT_TRUE(recorder);
  std::shared_ptr<PacketTap> recording = recorder->Start("cam1", Tables);
  ASSERT_TRUE(recording);

  // Half-second groups: the file turns at the key frame one second in,
  // not at the delta frame that passes the second, nor at the half.
  // Audio before the first key frame leads the first file in; video
  // before it has nothing to decode from.
  const SharedPacket leadIn = Packet(AudioKind, 0);
  const std::vector<SharedPacket> before = {leadIn, Delta(0, 0)};
  // With a segment of 90000 ticks, the key frame at 45000 is too early to turn the file, and the
  // delta at 99000 is late enough but no key frame. The key frame at 108000 meets both conditions
  // and opens the second file.
  const std::vector<SharedPacket> first = {
      Key(1, 0), Packet(AudioKind, 1), Delta(2, Second / 4), Key(3, Second / 2),
      Delta(4, Second * 11 / 10)};
  const std::vector<SharedPacket> second = {Key(5, Second * 6 / 5),
                                            Delta(6, Second * 3 / 2)};
  for (const auto* list : {&before, &first, &second}) {
    for (const SharedPacket& p : *list) recording->Live(p);
  }
  recording->End();
  ASSERT_TRUE(recorder->WaitWritten(std::chrono::seconds(30)));

  const auto files = Files(dir + "/cam1");
  ASSERT_EQ(files.size(), 2u);
  // The delta frame sent ahead of the first key frame is absent here, while the audio packet
  // beside it is kept.
  std::vector<SharedPacket> firstFile = {leadIn};
  firstFile.insert(firstFile.end(), first.begin(), first.end());
  EXPECT_EQ(files[0], Expected(firstFile));
  EXPECT_EQ(files[1], Expected(second));
}

TEST(Recorder, PicksNamesByTheWholeExpressionAndOnlyValidNames) {
  const std::string dir = Folder("names");
  struct Case {
    const char* names;
    const char* name;
    bool picked;
  } cases[] = {
      {"", "cam1", true},
      {"cam[0-9]+", "cam12", true},
      {"cam[0-9]+", "xcam1", false},  // a whole match, not a search
      {"cam", "cam1", false},
      {".*", "../etc", false},  // never a name the routes refuse
      {".*", "a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.names) + " / " + c.name);
    Recorder::Settings settings;
    settings.directory = dir;
    settings.names = c.names;
    std::unique_ptr<Recorder> recorder = OpenRecorder(settings);
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->Picks(c.name), c.picked);
    // Start applies the same test as Picks and returns null for a name it refuses, so a caller has
    // to check the result.
    EXPECT_EQ(recorder->Start(c.name, Tables) != nullptr, c.picked);
  }
}

TEST(Recorder, RefusesADirectoryItCannotWriteInAndABadExpression) {
  const std::string dir = Folder("refuse");
  // A path that exists but is no directory has to fail just as a missing one does.
  std::ofstream(dir + "/plain") << "x";
  // "/proc" can be opened as a directory, but no file can be created there, even by root, so it
  // reaches the write check. "cam(" leaves a group open and is no valid expression; the error
  // names the option to correct.
  struct Case {
    std::string directory;
    const char* names;
    const char* says;
  } cases[] = {
      {dir + "/missing", "", "cannot open the directory"},
      {dir + "/plain", "", "cannot open the directory"},
      {"/proc", "", "cannot write in '/proc'"},
      {dir, "cam(", "--record-names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    Recorder::Settings settings;
    settings.directory = c.directory;
    settings.names = c.names;
    std::string error;
    EXPECT_FALSE(Recorder::Open(settings, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(Recorder, NeverFollowsANameThatIsASymbolicLinkOutOfTheDirectory) {
  const std::string dir = Folder("symlink");
  const std::string outside = Folder("symlink-outside");
  fs::create_directory_symlink(outside, dir + "/cam1");
  LogLines log;
  std::unique_ptr<Recorder> recorder = OpenRecorder(SettingsFor(dir, &log));
  ASSERT_TRUE(recorder);
  // Start still succeeds, because the folder is opened only when there is something to write. The
  // failure shows up later, as a counter and a log line.
  std::shared_ptr<PacketTap> recording = recorder->Start("cam1", Tables);
  recording->Live(Key(0, 0));
  recording->Live(Delta(1, 3600));
  recording->End();
  ASSERT_TRUE(recorder->WaitWritten(std::chrono::seconds(30)));
  EXPECT_EQ(recorder->Counters().errors.load(), 1u);
  EXPECT_EQ(recorder->Counters().recording.load(), 0u);
  EXPECT_TRUE(fs::is_empty(outside));
  const std::vector<std::string> lines = log.Lines();
  // Two packets were sent, but the recording stops at the first failure and logs it once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[cam1] recording stopped: " + dir +
                          "/cam1 (not a directory)"),
            std::string::npos)
      << lines[0];
}

// The writer blocks in its log line when it opens the first file, so that
// the queue fills with the writer held: the overflow is certain.
TEST(Recorder, AnOverflowEndsTheFileAndTheNextStartsAtAKeyFrame) {
  const std::string dir = Folder("overflow");
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by the mutex. They and the condition variable are declared before the
  // recorder, so they outlive the writer thread that uses them.
  bool writerHeld = false, release = false;
  Recorder::Settings settings;
  settings.directory = dir;
  // Room for four packets of 188 bytes, 752 in all.
  settings.queueBytes = 4 * 188;
  settings.log = [&](const std::string&) {
    std::unique_lock<std::mutex> hold(mutex);
    if (writerHeld) return;  // the second file's line
    writerHeld = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  };
  std::unique_ptr<Recorder> recorder = OpenRecorder(settings);
  ASSERT_TRUE(recorder);
  std::shared_ptr<PacketTap> recording = recorder->Start("cam1", Tables);
  recording->Live(Key(0, 0));
  {
    // Sending more before the writer is held would let it drain the queue, and the number of
    // packets that fit would depend on timing.
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return writerHeld; });
  }
  // The key frame is with the writer but not yet written, so it still
  // counts: three more packets fit, the fourth does not.
  const std::vector<SharedPacket> fits = {Delta(1, 1), Packet(AudioKind, 0),
                                          Delta(2, 2)};
  for (const SharedPacket& p : fits) recording->Live(p);
  // The fifth packet finds 752 bytes still counted and overflows the queue.
  recording->Live(Delta(3, 3));
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
  }
  changed.notify_all();
  // The queue has to be empty here, so that the packets sent next are left out for lack of a key
  // frame and not for lack of room.
  ASSERT_TRUE(recorder->WaitWritten(std::chrono::seconds(30)));
  // With room again, what precedes the next key frame is still left out.
  recording->Live(Delta(4, 4));
  recording->Live(Packet(AudioKind, 1));
  const SharedPacket again = Key(5, 5);
  recording->Live(again);
  recording->End();
  ASSERT_TRUE(recorder->WaitWritten(std::chrono::seconds(30)));
  EXPECT_EQ(recorder->Counters().overflows.load(), 1u);
  // The delta that overflowed, then the delta and the audio packet sent before the next key frame.
  // Audio is not kept as a lead-in after an overflow.
  EXPECT_EQ(recorder->Counters().droppedPackets.load(), 3u);
  EXPECT_EQ(recorder->Counters().files.load(), 2u);
  const auto files = Files(dir + "/cam1");
  ASSERT_EQ(files.size(), 2u);
  std::vector<SharedPacket> first = {Key(0, 0)};
  first.insert(first.end(), fits.begin(), fits.end());
  EXPECT_EQ(files[0], Expected(first));
  EXPECT_EQ(files[1], Expected({again}));
}

// A file size limit makes a write fail as a full disk does, within this
// process and only for this test.
TEST(Recorder, AWriteErrorEndsThatRecordingAndLeavesTheOthers) {
  const std::string dir = Folder("error");
  LogLines log;
  std::unique_ptr<Recorder> recorder = OpenRecorder(SettingsFor(dir, &log));
  ASSERT_TRUE(recorder);
  std::shared_ptr<PacketTap> full = recorder->Start("full", Tables);
  std::shared_ptr<PacketTap> small = recorder->Start("small", Tables);

  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // Passing the file size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  limit.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);

  small->Live(Key(0, 0));
  full->Live(Key(0, 0));
  // With the key frame that makes 40 packets: 376 + 40 * 188 = 7896 bytes, well over 4096. The
  // small stream needs only 376 + 188 = 564.
  for (uint64_t i = 1; i < 40; ++i)
    full->Live(Delta(i, static_cast<int64_t>(i)));
  small->End();
  full->End();
  const bool written = recorder->WaitWritten(std::chrono::seconds(30));
  // Limit and signal are restored before the first assertion, since a failing ASSERT returns at
  // once and would leave both in force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(written);
  EXPECT_EQ(recorder->Counters().errors.load(), 1u);
  EXPECT_EQ(recorder->Counters().recording.load(), 0u);

  const auto files = Files(dir + "/full");
  ASSERT_EQ(files.size(), 1u);
  // What was written before the failure stays on disk.
  EXPECT_LE(files[0].size(), 4096u);
  EXPECT_EQ(Files(dir + "/small"),
            std::vector<std::vector<unsigned char>>{Expected({Key(0, 0)})});
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    // Zero means the line begins with this text. The file's own name follows and is not checked.
    logged =
        logged || line.find("[full] recording stopped: " + dir + "/full/") == 0;
  }
  EXPECT_TRUE(logged);
}

TEST(Recorder, RecordsTwoHundredFiftySixStreamsAtOnce) {
  const std::string dir = Folder("many");
  std::unique_ptr<Recorder> recorder = OpenRecorder(SettingsFor(dir));
  ASSERT_TRUE(recorder);
  std::vector<std::shared_ptr<PacketTap>> recordings;
  for (int i = 0; i < 256; ++i) {
    recordings.push_back(recorder->Start("s" + std::to_string(i), Tables));
  }
  const std::vector<SharedPacket> packets = {Key(0, 0), Packet(AudioKind, 0),
                                             Delta(1, 3600)};
  for (const SharedPacket& p : packets) {
    // Each packet goes to all the streams before the next one, so the 256 recordings are open
    // together and a mix-up between them would show in the bytes.
    for (auto& recording : recordings) recording->Live(p);
  }
  for (auto& recording : recordings) recording->End();
  ASSERT_TRUE(recorder->WaitWritten(std::chrono::seconds(30)));
  EXPECT_EQ(recorder->Counters().files.load(), 256u);
  for (int i = 0; i < 256; ++i) {
    const auto files = Files(dir + "/s" + std::to_string(i));
    ASSERT_EQ(files.size(), 1u) << i;
    EXPECT_EQ(files[0], Expected(packets)) << i;
  }
}

TEST(Recorder, ARecordingThatOutlivesItsRecorderIgnoresWhatItIsGiven) {
  const std::string dir = Folder("outlives");
  std::unique_ptr<Recorder> recorder = OpenRecorder(SettingsFor(dir));
  ASSERT_TRUE(recorder);
  // One recording has a file open when the recorder goes away, the other has not written yet. The
  // taps are shared pointers and stay valid after it.
  std::shared_ptr<PacketTap> early = recorder->Start("early", Tables);
  std::shared_ptr<PacketTap> late = recorder->Start("late", Tables);
  early->Live(Key(0, 0));
  ASSERT_TRUE(recorder->WaitWritten(std::chrono::seconds(30)));
  recorder.reset();  // the server stops with both streams still live
  early->Live(Delta(1, 3600));
  late->Live(Key(0, 0));
  early->End();
  late->End();
  // The delta sent after the reset is missing, and the file is still whole up to that point.
  EXPECT_EQ(Files(dir + "/early"),
            std::vector<std::vector<unsigned char>>{Expected({Key(0, 0)})});
  // Start alone creates no folder, and a key frame that comes after the recorder has gone creates
  // none either.
  EXPECT_FALSE(fs::exists(dir + "/late"));
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
