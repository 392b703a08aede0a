#include "Recorder.h"

#include <errno.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "CpuPin.h"
#include "RecordFolder.h"
#include "Routes.h"

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// Audio the hub forwards before the stream's first key frame (the worker
// hands audio on as it comes, video a pass later) is kept for the first
// file, up to this many packets: some five seconds of AAC.
constexpr size_t MaxLeadInPackets = 256;

std::string ErrnoText(int error) { return std::strerror(error); }

bool IsKeyFrame(const Stream& packet) {
  return packet.kind == VideoKind && packet.frameType == KeyFrameType;
}

class Recording;

}  // namespace

struct Recorder::Core {
  Settings settings;
  regex_t names{};
  bool everyName = true;
  RecordFolder folder;
  RecorderCounters counters;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable written;
  bool stopping = false;                         // guarded by mutex
  bool writing = false;                          // guarded by mutex
  std::deque<std::shared_ptr<Recording>> ready;  // guarded by mutex
  std::vector<std::weak_ptr<Recording>> all;     // guarded by mutex
  std::thread writer;

  ~Core() {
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
      : core_(std::move(core)),
        name_(std::move(name)),
        header_(std::move(header)) {}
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
    if (!RecordFolder::WriteAll(fd_, TsBytes(packet), TsSize(packet)))
      return Fail(errno);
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
    return std::chrono::duration<double>(Clock::now() - fileStartClock_)
               .count() >= segment;
  }

  // Opens the next file of the stream and writes its tables.
  bool OpenFile(const Stream& first) {
    CloseFile();
    Recorder::Core& core = *core_;
    std::string where;
    fd_ = core.folder.CreateFile(name_, where);
    if (fd_ < 0) return Fail(errno, where);
    path_ = where;
    core.counters.recording.fetch_add(1);
    core.counters.files.fetch_add(1);
    PacketMarks marks;
    ReadMarks(&first, marks);
    fileStartDts_ = marks.dts90k;
    fileStartClock_ = Clock::now();
    core.Log("[" + name_ + "] recording to " + path_);
    if (header_ &&
        !RecordFolder::WriteAll(fd_, header_->data(), header_->size())) {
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
    core.Log("[" + name_ +
             "] recording stopped: " + (path.empty() ? path_ : path) + ": " +
             ErrnoText(error) + "; the stream goes on");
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
    if (std::shared_ptr<Recording> recording = weak.lock())
      recording->CloseFile();
  }
}

std::unique_ptr<Recorder> Recorder::Open(Settings settings,
                                         std::string& error) {
  auto core = std::make_shared<Core>();
  if (!settings.names.empty()) {
    const int result =
        regcomp(&core->names, settings.names.c_str(), REG_EXTENDED);
    if (result != 0) {
      char why[128];
      regerror(result, &core->names, why, sizeof why);
      error = "--record-names: '" + settings.names +
              "' is no regular expression: " + why;
      return nullptr;
    }
    core->everyName = false;
  }
  if (!core->folder.Open(settings.directory, error)) return nullptr;
  core->settings = std::move(settings);
  Core* started = core.get();
  {
    const StartUnpinned unpinned;
    core->writer = std::thread([started] { started->WriterMain(); });
  }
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
  return regexec(&core_->names, name.c_str(), 1, &match, 0) == 0 &&
         match.rm_so == 0 && static_cast<size_t>(match.rm_eo) == name.size();
}

std::shared_ptr<PacketTap> Recorder::Start(
    const std::string& name,
    std::shared_ptr<const std::vector<unsigned char>> header) {
  if (!Picks(name)) return nullptr;
  auto recording = std::make_shared<Recording>(core_, name, std::move(header));
  std::lock_guard<std::mutex> hold(core_->mutex);
  if (core_->stopping) return nullptr;
  auto& all = core_->all;
  all.erase(std::remove_if(
                all.begin(), all.end(),
                [](const std::weak_ptr<Recording>& r) { return r.expired(); }),
            all.end());
  all.push_back(recording);
  return recording;
}

bool Recorder::WaitWritten(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(core_->mutex);
  return core_->written.wait_for(
      hold, limit, [this] { return core_->ready.empty() && !core_->writing; });
}

const RecorderCounters& Recorder::Counters() const { return core_->counters; }

}  // namespace Server
}  // namespace Halvex
