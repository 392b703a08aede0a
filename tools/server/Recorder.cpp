#include "Recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "MetricsText.h"
#include "Routes.h"

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// Files of one stream opened within one second: "-2" ... up to this.
constexpr int MaxSameSecondFiles = 1000;
// Audio the hub forwards before the stream's first key frame (the worker
// hands audio on as it comes, video a pass later) is kept for the first
// file, up to this many packets: some five seconds of AAC.
constexpr size_t MaxLeadInPackets = 256;

std::string ErrnoText(int error) { return std::strerror(error); }

bool IsKeyFrame(const Stream& packet) {
  return packet.kind == VideoKind && packet.frameType == KeyFrameType;
}

// Writes all of it; false with errno set on an error.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// "YYYYmmdd-HHMMSS" of now, in UTC.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

class Recording;

}  // namespace

struct Recorder::Core {
  Settings settings;
  regex_t names{};
  bool everyName = true;
  int directory = -1;
  RecorderCounters counters;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable written;
  bool stopping = false;                            // guarded by mutex
  bool writing = false;                             // guarded by mutex
  std::deque<std::shared_ptr<Recording>> ready;     // guarded by mutex
  std::vector<std::weak_ptr<Recording>> all;        // guarded by mutex
  std::thread writer;

  ~Core() {
    if (directory >= 0) ::close(directory);
    if (!everyName) regfree(&names);
  }
  void Log(const std::string& line) const {
    if (settings.log) settings.log(line);
  }
  void WriterMain();
};

namespace {

struct Item {
  SharedPacket packet;
  bool newFile = false;  // the first packet of a file: a key frame
  // With the stream's first key frame: the audio that came before it,
  // written after the tables, before the key frame.
  std::vector<SharedPacket> leadIn;
};

size_t BytesOf(const Item& item) {
  size_t bytes = TsSize(*item.packet);
  for (const SharedPacket& packet : item.leadIn) bytes += TsSize(*packet);
  return bytes;
}

class Recording final : public PacketTap,
                        public std::enable_shared_from_this<Recording> {
 public:
  Recording(std::shared_ptr<Recorder::Core> core, std::string name,
            std::shared_ptr<const std::vector<unsigned char>> header)
      : core_(std::move(core)), name_(std::move(name)), header_(std::move(header)) {}
  ~Recording() override { CloseFile(); }

  void Live(const SharedPacket& packet) override {
    if (!packet) return;
    Recorder::Core& core = *core_;
    {
      std::lock_guard<std::mutex> hold(core.mutex);
      if (core.stopping || ended_ || failed_) return;
      Item item{packet, false, {}};
      if (waitingForKey_) {
        if (!IsKeyFrame(*packet)) {
          if (afterOverflow_) {
            core.counters.droppedPackets.fetch_add(1);
          } else if (packet->kind == AudioKind) {
            leadIn_.push_back(packet);
            if (leadIn_.size() > MaxLeadInPackets) leadIn_.pop_front();
          }
          return;
        }
        waitingForKey_ = false;
        afterOverflow_ = false;
        item.newFile = true;
        item.leadIn.assign(leadIn_.begin(), leadIn_.end());
        leadIn_.clear();
      }
      const size_t size = BytesOf(item);
      if (queuedBytes_ + size > core.settings.queueBytes) {
        // The file so far ends at the last whole packet queued; the next
        // starts at a key frame, so both decode.
        core.counters.overflows.fetch_add(1);
        core.counters.droppedPackets.fetch_add(1);
        waitingForKey_ = true;
        afterOverflow_ = true;
        return;
      }
      queue_.push_back(std::move(item));
      queuedBytes_ += size;
      if (!MarkReady()) return;
    }
    core.wake.notify_one();
  }

  void End() override {
    {
      std::lock_guard<std::mutex> hold(core_->mutex);
      if (ended_) return;
      ended_ = true;
      // The writer has gone: nothing is left to close, and the list it no
      // longer reads would keep this recording alive.
      if (core_->stopping) return;
      if (!MarkReady()) return;
    }
    core_->wake.notify_one();
  }

  // Writer side: takes what is queued; `ended` whether nothing more comes.
  std::deque<Item> Take(bool& ended) {
    std::deque<Item> items;
    items.swap(queue_);
    ready_ = false;
    ended = ended_;
    return items;
  }
  void Release(size_t bytes) { queuedBytes_ -= bytes; }

  // Writer side, without the core's lock.
  void Write(const Item& item) {
    if (writeFailed_) return;
    const Stream& packet = *item.packet;
    if (item.newFile || fd_ < 0) {
      if (!OpenFile(packet)) return;
    } else if (IsKeyFrame(packet) && SegmentDue(packet)) {
      CloseFile();
      if (!OpenFile(packet)) return;
    }
    for (const SharedPacket& audio : item.leadIn) {
      if (!WritePacket(*audio)) return;
    }
    WritePacket(packet);
  }

  void CloseFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    core_->counters.recording.fetch_sub(1);
  }

 private:
  bool WritePacket(const Stream& packet) {
    if (!WriteAll(fd_, TsBytes(packet), TsSize(packet))) return Fail(errno);
    core_->counters.bytes.fetch_add(TsSize(packet), std::memory_order_relaxed);
    return true;
  }

  // With the core's lock held: puts the recording on the writer's list;
  // true if the writer must be woken.
  bool MarkReady() {
    if (ready_) return false;
    ready_ = true;
    core_->ready.push_back(shared_from_this());
    return true;
  }

  bool SegmentDue(const Stream& packet) const {
    const double segment = core_->settings.segmentSeconds;
    PacketMarks marks;
    ReadMarks(&packet, marks);
    if (marks.dts90k != UnknownTime && fileStartDts_ != UnknownTime) {
      const int64_t elapsed = marks.dts90k - fileStartDts_;
      // A jump back (a wrap, a publisher's reset) starts a file too.
      return elapsed < 0 || static_cast<double>(elapsed) >= segment * 90000.0;
    }
    return std::chrono::duration<double>(Clock::now() - fileStartClock_).count() >=
           segment;
  }

  // Opens the next file of the stream and writes its tables.
  bool OpenFile(const Stream& first) {
    CloseFile();
    Recorder::Core& core = *core_;
    const std::string where = core.settings.directory + "/" + name_;
    int folder = ::openat(core.directory, name_.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0 && errno == ENOENT) {
      if (::mkdirat(core.directory, name_.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(errno, where);
      }
      folder = ::openat(core.directory, name_.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (folder < 0) {
      // ELOOP: NAME is a symbolic link, which is never followed.
      return Fail(errno, where + (errno == ELOOP || errno == ENOTDIR
                                      ? " (not a directory)"
                                      : ""));
    }
    const std::string stamp = UtcStamp();
    std::string file;
    for (int n = 1; n <= MaxSameSecondFiles; ++n) {
      file = stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".ts";
      fd_ = ::openat(folder, file.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    const int openError = errno;
    ::close(folder);
    path_ = where + "/" + file;
    if (fd_ < 0) return Fail(openError);
    core.counters.recording.fetch_add(1);
    core.counters.files.fetch_add(1);
    PacketMarks marks;
    ReadMarks(&first, marks);
    fileStartDts_ = marks.dts90k;
    fileStartClock_ = Clock::now();
    core.Log("[" + name_ + "] recording to " + path_);
    if (header_ && !WriteAll(fd_, header_->data(), header_->size())) {
      return Fail(errno);
    }
    if (header_) core.counters.bytes.fetch_add(header_->size());
    return true;
  }

  bool Fail(int error, const std::string& path = {}) {
    CloseFile();
    writeFailed_ = true;
    Recorder::Core& core = *core_;
    core.counters.errors.fetch_add(1);
    core.Log("[" + name_ + "] recording stopped: " + (path.empty() ? path_ : path) +
             ": " + ErrnoText(error) + "; the stream goes on");
    std::lock_guard<std::mutex> hold(core.mutex);
    failed_ = true;
    return false;
  }

  const std::shared_ptr<Recorder::Core> core_;
  const std::string name_;
  const std::shared_ptr<const std::vector<unsigned char>> header_;

  // Guarded by the core's mutex.
  std::deque<Item> queue_;
  size_t queuedBytes_ = 0;
  std::deque<SharedPacket> leadIn_;
  bool waitingForKey_ = true;
  bool afterOverflow_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool ready_ = false;

  // The writer thread's alone (and the destructor's, once no one else
  // holds the recording).
  int fd_ = -1;
  bool writeFailed_ = false;
  std::string path_;
  int64_t fileStartDts_ = UnknownTime;
  Clock::time_point fileStartClock_;
};

}  // namespace

void Recorder::Core::WriterMain() {
  for (;;) {
    std::shared_ptr<Recording> recording;
    std::deque<Item> items;
    bool ended = false;
    {
      std::unique_lock<std::mutex> hold(mutex);
      wake.wait(hold, [this] { return !ready.empty() || stopping; });
      if (ready.empty()) break;  // stopping, and everything written
      recording = std::move(ready.front());
      ready.pop_front();
      items = recording->Take(ended);
      writing = true;
    }
    size_t bytes = 0;
    for (const Item& item : items) {
      recording->Write(item);
      bytes += BytesOf(item);
    }
    {
      std::lock_guard<std::mutex> hold(mutex);
      recording->Release(bytes);
    }
    if (ended) recording->CloseFile();
    recording.reset();
    {
      std::lock_guard<std::mutex> hold(mutex);
      writing = false;
      if (!ready.empty()) continue;
    }
    written.notify_all();
  }
  // Streams still live when the server stops: their files end here.
  std::vector<std::weak_ptr<Recording>> open;
  {
    std::lock_guard<std::mutex> hold(mutex);
    open.swap(all);
  }
  for (const std::weak_ptr<Recording>& weak : open) {
    if (std::shared_ptr<Recording> recording = weak.lock()) recording->CloseFile();
  }
}

std::unique_ptr<Recorder> Recorder::Open(Settings settings, std::string& error) {
  auto core = std::make_shared<Core>();
  if (!settings.names.empty()) {
    const int result = regcomp(&core->names, settings.names.c_str(), REG_EXTENDED);
    if (result != 0) {
      char why[128];
      regerror(result, &core->names, why, sizeof why);
      error = "--record-names: '" + settings.names + "' is no regular expression: " + why;
      return nullptr;
    }
    core->everyName = false;
  }
  const std::string& dir = settings.directory;
  core->directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (core->directory < 0) {
    error = "--record: cannot open the directory '" + dir + "': " + ErrnoText(errno);
    return nullptr;
  }
  // Permission bits do not tell (root, a read-only mount): make a file.
  const std::string probe = ".livemedia-server-probe-" + std::to_string(::getpid());
  const int fd = ::openat(core->directory, probe.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "--record: cannot write in '" + dir + "': " + ErrnoText(errno);
    return nullptr;
  }
  ::close(fd);
  ::unlinkat(core->directory, probe.c_str(), 0);
  core->settings = std::move(settings);
  Core* started = core.get();
  core->writer = std::thread([started] { started->WriterMain(); });
  return std::unique_ptr<Recorder>(new Recorder(std::move(core)));
}

Recorder::Recorder(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Recorder::~Recorder() {
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
  core_->writer.join();
}

bool Recorder::Picks(const std::string& name) const {
  if (!IsValidStreamName(name)) return false;
  if (core_->everyName) return true;
  // POSIX takes the leftmost-longest match: if the whole name matches,
  // that is the match found.
  regmatch_t match{};
  return regexec(&core_->names, name.c_str(), 1, &match, 0) == 0 && match.rm_so == 0 &&
         static_cast<size_t>(match.rm_eo) == name.size();
}

std::shared_ptr<PacketTap> Recorder::Start(
    const std::string& name, std::shared_ptr<const std::vector<unsigned char>> header) {
  if (!Picks(name)) return nullptr;
  auto recording = std::make_shared<Recording>(core_, name, std::move(header));
  std::lock_guard<std::mutex> hold(core_->mutex);
  if (core_->stopping) return nullptr;
  auto& all = core_->all;
  all.erase(std::remove_if(all.begin(), all.end(),
                           [](const std::weak_ptr<Recording>& r) { return r.expired(); }),
            all.end());
  all.push_back(recording);
  return recording;
}

bool Recorder::WaitWritten(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(core_->mutex);
  return core_->written.wait_for(hold, limit, [this] {
    return core_->ready.empty() && !core_->writing;
  });
}

const RecorderCounters& Recorder::Counters() const { return core_->counters; }

std::string RenderRecorderMetrics(const Recorder* recorder) {
  static const RecorderCounters none;
  const RecorderCounters& c = recorder != nullptr ? recorder->Counters() : none;
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    const std::atomic<uint64_t>& value;
  } families[] = {
      {"livemedia_recordings", "gauge", "Streams being recorded to a file now.",
       c.recording},
      {"livemedia_recording_files_total", "counter", "Recording files opened.", c.files},
      {"livemedia_recording_bytes_total", "counter", "Bytes written to recordings.",
       c.bytes},
      {"livemedia_recording_errors_total", "counter",
       "Recordings stopped by an error (a full disk); their streams went on.", c.errors},
      {"livemedia_recording_overflows_total", "counter",
       "Times a recording's queue passed its bound: the file ended and the "
       "next began at a key frame.",
       c.overflows},
      {"livemedia_recording_dropped_packets_total", "counter",
       "Packets left out of recordings by an overflow.", c.droppedPackets},
  };
  std::string out;
  for (const Family& f : families) {
    AppendFamily(out, f.name, f.type, f.help);
    AppendSample(out, f.name, "", f.value.load());
  }
  return out;
}

}  // namespace Server
}  // namespace Halvex
