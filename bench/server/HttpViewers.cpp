// Many HTTP viewers in a few threads, each thread with its own epoll set: a
// viewer is a socket, its response parser and its stream checkers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "FanoutRun.h"
#include "StreamCheck.h"

namespace HalvexBench {

namespace {

// Connects in flight per thread: a burst of a thousand SYNs at once would
// only measure the server's listen backlog.
constexpr int MaxConnecting = 32;
// A viewer fails when its response head grows past this without a blank line, which bounds the
// memory a head can take.
constexpr std::size_t MaxResponseHead = 16384;
// One buffer of this size serves all viewers of a worker, since each read is parsed before the
// next one.
constexpr std::size_t ReadBuffer = 256 * 1024;

// One connection, moving from Connecting (waiting for the socket to become writable) to Head
// (collecting up to the blank line) to Body (feeding the checkers). Closed can follow from each of
// these and is final.
struct Viewer {
  enum class State { Connecting, Head, Body, Closed };
  int fd = -1;
  State state = State::Connecting;
  std::string head;
  bool chunked = false;
  ChunkedDecoder chunks;
  std::unique_ptr<TsMonitor> ts;
  ViewerResult* result = nullptr;
  double arrival = 0;  // time of the recv being parsed
};

// Expects the status line and headers, including the CRLF that ends the last one. The leading CRLF
// in the search ties the name to the start of a line, and "chunked" must come before that line's
// end. If the word is absent, find gives npos, which is not below the line end, so the answer is
// false.
bool HasChunkedCoding(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const std::size_t at = lower.find("\r\ntransfer-encoding:");
  return at != std::string::npos &&
         lower.find("chunked", at) < lower.find("\r\n", at + 2);
}

// Serves its share of the viewers on one thread. Its viewers, queue and slot count need no lock
// because only that thread touches them during the run; the Timeline is what workers share.
class Worker {
 public:
  Worker(const sockaddr_in& address, std::string request,
         std::vector<ViewerResult*> results, Timeline& timeline)
      : address_(address), request_(std::move(request)), timeline_(timeline) {
    for (ViewerResult* result : results) {
      auto viewer = std::make_unique<Viewer>();
      viewer->result = result;
      Viewer* raw = viewer.get();
      // Runs inside ts->Feed, so raw->arrival must be set before parsing starts, as Read does. The
      // raw pointer stays valid when the unique_ptr moves into viewers_, because the Viewer itself
      // stays where it is on the heap.
      viewer->ts = std::make_unique<TsMonitor>([raw, this](double media) {
        if (timeline_.Current() == Phase::Window)
          raw->result->offsets.push_back(raw->arrival - media);
      });
      pending_.push_back(raw);
      viewers_.push_back(std::move(viewer));
    }
  }

  void Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::uint8_t> buffer(ReadBuffer);
    epoll_event events[256];
    while (timeline_.Current() != Phase::Done) {
      // Tops up the connection slots on each pass, as finished or failed connects free them.
      while (connecting_ < MaxConnecting && !pending_.empty()) {
        Start(pending_.front());
        pending_.pop_front();
      }
      // The 50 ms limit lets the loop notice Done, and start pending viewers, even when no socket
      // has anything to report.
      const int ready = epoll_wait(epoll_, events, 256, 50);
      for (int i = 0; i < ready; ++i) {
        auto* viewer = static_cast<Viewer*>(events[i].data.ptr);
        if (viewer->state == Viewer::State::Connecting) {
          Connected(viewer);
        } else if (viewer->state != Viewer::State::Closed) {
          Read(viewer, buffer);
        }
      }
    }
    for (auto& viewer : viewers_) {
      // Viewers that Fail closed have fd -1. Those still open were ended by the run, so they are
      // not marked as cut.
      if (viewer->fd >= 0) close(viewer->fd);
      viewer->result->units = viewer->ts->Packets();
      viewer->result->continuityErrors = viewer->ts->ContinuityErrors();
      viewer->result->skippedBytes = viewer->ts->SkippedBytes();
    }
    close(epoll_);
  }

 private:
  // Closes a viewer and classifies its end: refused if it never reached a 200 response, cut if it
  // did and the run is still on. Settled is called only in the first case, because a connected
  // viewer has already settled in Consume. The slot is given back before the state changes, since
  // the state tells whether one is held.
  void Fail(Viewer* viewer) {
    if (viewer->state == Viewer::State::Connecting) --connecting_;
    if (!viewer->result->connected) {
      viewer->result->refused = true;
      timeline_.Settled();
    } else if (timeline_.Current() != Phase::Done) {
      viewer->result->cut = true;
    }
    viewer->state = Viewer::State::Closed;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, viewer->fd, nullptr);
    close(viewer->fd);
    viewer->fd = -1;
  }

  void Start(Viewer* viewer) {
    viewer->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (viewer->fd < 0) {
      // Handled here and not in Fail, because no slot has been taken and no descriptor exists yet.
      viewer->result->refused = true;
      viewer->state = Viewer::State::Closed;
      timeline_.Settled();
      return;
    }
    // Taken before connect, so that Fail can release the slot if the connect is rejected at once.
    ++connecting_;
    const int rc =
        connect(viewer->fd, reinterpret_cast<const sockaddr*>(&address_),
                sizeof address_);
    epoll_event event{};
    // A non-blocking connect reports its end, good or bad, as writability; Connected then asks
    // SO_ERROR which it was.
    event.events = EPOLLOUT;
    event.data.ptr = viewer;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, viewer->fd, &event);
    if (rc < 0 && errno != EINPROGRESS) Fail(viewer);
  }

  void Connected(Viewer* viewer) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(viewer->fd, SOL_SOCKET, SO_ERROR, &error, &length);
    // The request is a few dozen bytes: an empty send buffer takes it whole.
    if (error != 0 || send(viewer->fd, request_.data(), request_.size(),
                           MSG_NOSIGNAL) != ssize_t(request_.size())) {
      Fail(viewer);
      return;
    }
    // The slot is free once the request is sent; waiting for the response does not hold up other
    // connects.
    --connecting_;
    viewer->state = Viewer::State::Head;
    epoll_event event{};
    // Watching for writability any longer would wake the loop constantly, as an idle send buffer
    // is always writable.
    event.events = EPOLLIN;
    event.data.ptr = viewer;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, viewer->fd, &event);
  }

  void Read(Viewer* viewer, std::vector<std::uint8_t>& buffer) {
    // A few reads per wake-up keep one fast socket from starving the rest.
    for (int round = 0; round < 4 && viewer->state != Viewer::State::Closed;
         ++round) {
      const ssize_t got = recv(viewer->fd, buffer.data(), buffer.size(), 0);
      // Zero means the server closed the connection. EAGAIN and EINTR are no failures and leave
      // the viewer waiting for the next event.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        Fail(viewer);
        return;
      }
      if (got < 0) return;
      viewer->arrival = timeline_.Now();
      // Counted before parsing, so the response head and the chunk framing are included if they
      // arrive in the window.
      if (timeline_.Current() == Phase::Window)
        viewer->result->windowBytes += std::uint64_t(got);
      Consume(viewer, buffer.data(), std::size_t(got));
      // A short read suggests the socket is drained. The epoll set is level-triggered, so bytes
      // that arrive later raise a new event.
      if (std::size_t(got) < buffer.size()) return;
    }
  }

  // Collects the head across reads until the blank line, then passes body bytes on. One read may
  // hold the end of the head and the first body bytes, so the rest is handed to Body at once.
  void Consume(Viewer* viewer, const std::uint8_t* data, std::size_t size) {
    if (viewer->state == Viewer::State::Head) {
      viewer->head.append(reinterpret_cast<const char*>(data), size);
      const std::size_t end = viewer->head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (viewer->head.size() > MaxResponseHead) Fail(viewer);
        return;
      }
      if (viewer->head.compare(0, 9, "HTTP/1.1 ") != 0 &&
          viewer->head.compare(0, 9, "HTTP/1.0 ") != 0) {
        Fail(viewer);
        return;
      }
      if (viewer->head.compare(9, 3, "200") != 0) {
        Fail(viewer);
        return;
      }
      // Keeps the last header's CRLF, which HasChunkedCoding needs to find the end of that line.
      viewer->chunked = HasChunkedCoding(viewer->head.substr(0, end + 2));
      // Set before Body runs: if the body ends at once, Fail must see a connected viewer and not
      // settle it a second time.
      viewer->result->connected = true;
      timeline_.Settled();
      viewer->state = Viewer::State::Body;
      // Copied out, because clearing head would invalidate a pointer into it.
      const std::string body = viewer->head.substr(end + 4);
      viewer->head.clear();
      Body(viewer, reinterpret_cast<const std::uint8_t*>(body.data()),
           body.size());
      return;
    }
    Body(viewer, data, size);
  }

  void Body(Viewer* viewer, const std::uint8_t* data, std::size_t size) {
    if (!viewer->chunked) {
      viewer->ts->Feed(data, size);
      return;
    }
    const bool framed = viewer->chunks.Feed(
        data, size, [viewer](const std::uint8_t* part, std::size_t length) {
          viewer->ts->Feed(part, length);
        });
    if (!framed) {
      ++viewer->result->continuityErrors;
      Fail(viewer);
    } else if (viewer->chunks.Finished()) {
      // The final chunk ends the stream, which counts as a cut while the run is still on.
      Fail(viewer);
    }
  }

  sockaddr_in address_;
  std::string request_;
  Timeline& timeline_;
  std::vector<std::unique_ptr<Viewer>> viewers_;
  // Viewers not yet started, in order; viewers_ owns them.
  std::deque<Viewer*> pending_;
  // Slots in use, at most MaxConnecting: taken in Start, given back in Connected or Fail.
  int connecting_ = 0;
  int epoll_ = -1;
};

}  // namespace

std::vector<ViewerResult> RunHttpViewers(const std::string& host, int port,
                                         const std::string& path,
                                         const RunPlan& plan, int threads,
                                         Timeline& timeline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              ":" + std::to_string(port) +
                              "\r\nUser-Agent: livemedia-fanout-reader\r\n\r\n";

  // Sized once and never resized, because the workers hold pointers to its elements.
  std::vector<ViewerResult> results(std::size_t(plan.viewers));
  for (auto& result : results) result.offsets.reserve(1024);
  // No more threads than viewers, and at least one: 3 viewers with 4 threads asked for give 3.
  threads = std::max(1, std::min(threads, plan.viewers));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    std::vector<ViewerResult*> mine;
    // Deals viewers out in turn: with 10 viewers and 4 threads, thread 0 serves 0, 4 and 8, and
    // thread 3 serves 3 and 7.
    for (int v = t; v < plan.viewers; v += threads)
      mine.push_back(&results[std::size_t(v)]);
    workers.push_back(
        std::make_unique<Worker>(address, request, std::move(mine), timeline));
  }
  std::vector<std::thread> running;
  for (auto& worker : workers)
    running.emplace_back([&worker] { worker->Run(); });
  // Blocks this thread for the whole run. On return the phase is Done, which ends the workers'
  // loops, so the joins below can finish.
  timeline.Drive(plan);
  for (auto& thread : running) thread.join();
  return results;
}

}  // namespace HalvexBench
