#include "RtmpListener.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "ConnectionSet.h"
#include "CpuPin.h"
#include "ListenSupport.h"
#include "PublishSeam.h"
#include "RtmpPublisher.h"
#include "ServerLog.h"

namespace Halvex {
namespace Server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One network thread and its own io_context: a connection stays on the
// shard it was accepted on, so its reads wake no other thread, as a shared
// io_context's scheduler would for each event.
struct Shard {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      asio::make_work_guard(ioc)};
};

std::vector<std::unique_ptr<Shard>> MakeShards(int count) {
  std::vector<std::unique_ptr<Shard>> shards;
  for (int i = 0; i < std::max(1, count); ++i)
    shards.push_back(std::make_unique<Shard>());
  return shards;
}

}  // namespace

struct RtmpListener::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServerContext serverContext)
      : context(serverContext),
        seam(std::in_place, serverContext),
        host{serverContext, *seam,
             [this](const RtmpPublisher* gone) { connections.Forget(gone); }},
        shards(MakeShards(serverContext.options.ioThreads)),
        acceptor(asio::make_strand(shards.front()->ioc)),
        signals(shards.front()->ioc, SIGINT, SIGTERM) {}
  // Every ingest ends first: its last callback posts into the io_context.
  // Then the io_context goes with any handler still queued, and with it the
  // last publishers, which forget themselves in the set that outlives it.
  ~Impl() { seam.reset(); }

  void Accept();
  // On the acceptor's strand, which the handshakes' seed is kept on.
  void Begin(tcp::socket socket, std::string peer);
  void OnSignal();
  // The shard for the next connection, in turn.
  asio::io_context& NextShard() {
    return shards[nextShard.fetch_add(1) % shards.size()]->ioc;
  }

  ServerContext context;
  ConnectionSet connections;
  std::optional<PublishSeam> seam;
  RtmpPublisher::Host host;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<bool> atLimit{false};  // refusing at --max-connections
  uint32_t seed = 0x9E3779B9u;       // the handshakes' random bytes; any value
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<size_t> nextShard{0};
  tcp::acceptor acceptor;
  asio::signal_set signals;
};

RtmpListener::RtmpListener(ServerContext context, Recorder* recorder)
    : impl_(std::make_shared<Impl>(context)) {
  impl_->seam->SetRecorder(recorder);
}

PublishSeam& RtmpListener::Publishing() { return *impl_->seam; }

RtmpListener::~RtmpListener() {
  // After Wait nothing is queued. Otherwise (never started, or the server
  // gave up before a signal) the queued handlers, which hold the listener,
  // are run to their cancellation here.
  Impl& impl = *impl_;
  error_code ignored;
  impl.acceptor.close(ignored);
  impl.signals.cancel(ignored);
  for (auto& shard : impl.shards) shard->work.reset();
  bool started = false;
  for (std::thread& thread : impl.threads) {
    if (thread.joinable()) {
      thread.join();
      started = true;
    }
  }
  if (!started) {
    for (auto& shard : impl.shards) {
      shard->ioc.restart();
      shard->ioc.run();
    }
  }
}

RtmpListener::ListenResult RtmpListener::Listen(std::string& error) {
  const ServerOptions& options = impl_->context.options;
  switch (BindAndListen(impl_->acceptor, options.rtmpAddress, options.rtmpPort,
                        "cannot listen for RTMP on", error)) {
    case BindResult::Listening: return ListenResult::Listening;
    case BindResult::NotAnAddress:
      error = "--rtmp: " + error;
      return ListenResult::NotAnAddress;
    case BindResult::Failed: break;
  }
  return ListenResult::Failed;
}

std::string RtmpListener::Endpoint() const {
  return LocalEndpointText(impl_->acceptor);
}

void RtmpListener::Start() {
  auto impl = impl_;
  impl->signals.async_wait([impl](const error_code& ec, int) {
    if (!ec) impl->OnSignal();
  });
  asio::post(impl->acceptor.get_executor(), [impl] { impl->Accept(); });
  // Kept, a publish's ingest is started on its connection's network thread
  // and shares its CPU: the wake for every tag is then a wake on the
  // waker's CPU, not of another CPU out of its sleep.
  const std::vector<int> cpus =
      impl->context.options.rtmpPinCpus ? AllowedCpus() : std::vector<int>();
  // Start returns once every kept thread is on its CPU, so that the
  // listening line that follows finds the server as it will stay.
  std::vector<std::future<void>> kept;
  for (size_t i = 0; i < impl->shards.size(); ++i) {
    asio::io_context* ioc = &impl->shards[i]->ioc;
    const int cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
    std::promise<void> onCpu;
    if (cpu >= 0) kept.push_back(onCpu.get_future());
    impl->threads.emplace_back(
        [impl, ioc, cpu, onCpu = std::move(onCpu)]() mutable {
          if (cpu >= 0) {
            KeepOnCpu(cpu);
            onCpu.set_value();
          }
          ioc->run();
        });
  }
  for (std::future<void>& thread : kept) thread.wait();
}

void RtmpListener::Wait() {
  for (std::thread& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
}

void RtmpListener::Impl::Accept() {
  auto self = shared_from_this();
  acceptor.async_accept(NextShard(),
                        [self](const error_code& ec, tcp::socket socket) {
                          if (self->stopping.load()) return;
                          if (ec) {
                            // Out of descriptors, for one: keep accepting, the
                            // next may work.
                            if (ec != asio::error::operation_aborted)
                              self->Accept();
                            return;
                          }
                          std::string peer = PeerText(socket);
                          self->Begin(std::move(socket), std::move(peer));
                          self->Accept();
                        });
}

void RtmpListener::Impl::Begin(tcp::socket socket, std::string peer) {
  if (stopping.load()) return;
  if (context.counters.connections.load() >= context.options.maxConnections) {
    context.counters.Refuse(Refusal::TooManyConnections, Protocol::Rtmp);
    // Once a spell at the limit, not once a connection: a client that
    // keeps connecting must not fill the log.
    if (!atLimit.exchange(true)) {
      Log("rtmp " + peer + " refused: server at its limit (" +
          std::to_string(context.options.maxConnections) +
          " connections); more are refused without a line until one "
          "is accepted");
    }
    error_code ignored;
    socket.close(ignored);
    return;
  }
  atLimit.store(false);
  seed = seed * 1664525u + 1013904223u;
  auto publisher = std::make_shared<RtmpPublisher>(std::move(socket), host,
                                                   seed, std::move(peer));
  connections.Register(publisher);
  publisher->Start();
}

void RtmpListener::StartSession(int plain, std::string peer) {
  auto impl = impl_;
  tcp::socket socket(impl->NextShard());
  error_code ec;
  socket.assign(tcp::v4(), plain, ec);
  if (ec) {
    ::close(plain);
    return;
  }
  asio::post(impl->acceptor.get_executor(), [impl, socket = std::move(socket),
                                             peer = std::move(peer)]() mutable {
    impl->Begin(std::move(socket), std::move(peer));
  });
}

void RtmpListener::Impl::OnSignal() {
  stopping.store(true);
  auto self = shared_from_this();
  asio::post(acceptor.get_executor(), [self] {
    error_code ignored;
    self->acceptor.close(ignored);
  });
  // The threads end once every connection and every ingest has: the last
  // of each says so. The callbacks hold no share of the listener: the
  // ingest's runs on the ingest's thread, and the listener must never be
  // destroyed there (its seam joins that thread). It outlives them: Wait
  // returns only after both have run, and the seam joins every ingest
  // before the rest of the listener goes.
  Impl* impl = this;
  auto waiting = std::make_shared<std::atomic<int>>(2);
  auto ended = [impl, waiting] {
    if (waiting->fetch_sub(1) == 1)
      asio::post(impl->acceptor.get_executor(), [impl] {
        for (auto& shard : impl->shards) shard->work.reset();
      });
  };
  connections.StopAll(ended);
  seam->StopAll(ended);
}

}  // namespace Server
}  // namespace Halvex
