// RTMP viewers through librtmp: its client is blocking, so each viewer is a
// thread with a small stack, and the timeline's end shuts the sockets down
// to wake them.

#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "FanoutRun.h"
#include "StreamCheck.h"

namespace HalvexBench {

namespace {

// At this size 200 viewers reserve 50 MiB of stack. The read buffer is a vector, so it does not
// weigh on the stack.
constexpr std::size_t ThreadStack = 256 * 1024;
constexpr int MaxConnecting = 32;
constexpr int ReadBuffer = 64 * 1024;

// A counting semaphore that limits how many viewers connect at the same time.
class Gate {
 public:
  explicit Gate(int slots) : slots_(slots) {}
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested again after each wake-up, so a spurious one, or a slot taken by
    // another thread first, just leads back to waiting.
    changed_.wait(lock, [this] { return slots_ > 0; });
    --slots_;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++slots_;
    }
    // Called with the mutex released, so the woken thread can take it straight away.
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int slots_;
};

struct Shared {
  std::string url;
  Timeline* timeline = nullptr;
  Gate gate{MaxConnecting};
  std::mutex socketsMutex;
  std::vector<int> sockets;  // per viewer; -1 once closed
};

struct Job {
  Shared* shared;
  ViewerResult* result;
  std::size_t index;
};

// Takes the same lock as the shutdown loop in RunRtmpViewers, so a descriptor cannot be withdrawn
// while that loop uses it.
void SetSocket(Shared& shared, std::size_t index, int fd) {
  std::lock_guard<std::mutex> lock(shared.socketsMutex);
  shared.sockets[index] = fd;
}

// Thread body of one viewer: connects within the gate, settles once either way, then reads until
// the run is done or the stream ends.
void* ServeViewer(void* argument) {
  const Job job = *static_cast<Job*>(argument);
  Shared& shared = *job.shared;
  Timeline& timeline = *shared.timeline;
  ViewerResult& result = *job.result;
  RTMP* rtmp = RTMP_Alloc();
  RTMP_Init(rtmp);
  // A private, writable copy: RTMP_SetupURL edits the string in place and keeps pointers into it,
  // so it must outlive the session.
  std::string url = shared.url + " live=1 timeout=10";
  shared.gate.Enter();
  const bool up = RTMP_SetupURL(rtmp, &url[0]) && RTMP_Connect(rtmp, nullptr) &&
                  RTMP_ConnectStream(rtmp, 0);
  shared.gate.Leave();
  if (!up) {
    result.refused = true;
    timeline.Settled();
    RTMP_Close(rtmp);
    RTMP_Free(rtmp);
    return nullptr;
  }
  result.connected = true;
  timeline.Settled();
  // Registered before the first phase check below. Either the shutdown loop finds this descriptor,
  // or it ran earlier and the check sees Done.
  SetSocket(shared, job.index, RTMP_Socket(rtmp));
  double arrival = 0;
  // Runs inside flv.Feed and reads arrival by reference, so arrival has to be updated before each
  // Feed.
  FlvMonitor flv([&](double media) {
    if (timeline.Current() == Phase::Window)
      result.offsets.push_back(arrival - media);
  });
  std::vector<char> buffer(ReadBuffer);
  // Starting from the current count leaves the handshake's bytes out of the first difference.
  int lastBytesIn = rtmp->m_nBytesIn;
  while (timeline.Current() != Phase::Done) {
    const int got = RTMP_Read(rtmp, buffer.data(), ReadBuffer);
    if (got <= 0) {
      // After Done, a failed read is just the effect of the shutdown and not a cut.
      if (timeline.Current() != Phase::Done) result.cut = true;
      break;
    }
    arrival = timeline.Now();
    // librtmp counts the wire bytes it read, chunk headers included.
    const int bytesIn = rtmp->m_nBytesIn;
    if (timeline.Current() == Phase::Window)
      result.windowBytes += std::uint64_t(bytesIn - lastBytesIn);
    lastBytesIn = bytesIn;
    flv.Feed(reinterpret_cast<const std::uint8_t*>(buffer.data()),
             std::size_t(got));
  }
  // Withdrawn before RTMP_Close, since a closed descriptor number may be reused and the shutdown
  // would then hit another socket.
  SetSocket(shared, job.index, -1);
  result.units = flv.Tags();
  result.continuityErrors = flv.Errors();
  RTMP_Close(rtmp);
  RTMP_Free(rtmp);
  return nullptr;
}

}  // namespace

bool RtmpAvailable() { return true; }

std::vector<ViewerResult> RunRtmpViewers(const std::string& url,
                                         const RunPlan& plan,
                                         Timeline& timeline) {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  Shared shared;
  shared.url = url;
  shared.timeline = &timeline;
  shared.sockets.assign(std::size_t(plan.viewers), -1);
  std::vector<ViewerResult> results(std::size_t(plan.viewers));
  // Sized up front, so the pointers given to the threads stay valid.
  std::vector<Job> jobs(std::size_t(plan.viewers));
  std::vector<pthread_t> threads;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, ThreadStack);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    results[i].offsets.reserve(1024);
    jobs[i] = Job{&shared, &results[i], i};
    pthread_t thread;
    if (pthread_create(&thread, &attributes, ServeViewer, &jobs[i]) != 0) {
      results[i].refused = true;
      // No thread will settle for this viewer, so it is done here to keep Drive from waiting for
      // it.
      timeline.Settled();
      continue;
    }
    threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  timeline.Drive(plan);
  {
    std::lock_guard<std::mutex> lock(shared.socketsMutex);
    for (int fd : shared.sockets) {
      // Wakes blocked reads but leaves the descriptor open; the viewer's own thread closes it.
      // Drive has already set Done, so these viewers are not counted as cut.
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  // The threads use shared, jobs and results, all local to this function, so it must not return
  // before they end.
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return results;
}

}  // namespace HalvexBench
