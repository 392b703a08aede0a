#include "EdgeOrigin.h"

#include <utility>
#include <vector>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

std::shared_ptr<StreamHub> EdgeOrigin::Pull(const std::string& name,
                                            Refusal& refusal) {
  if (context_.stopping.load()) return nullptr;
  const ServerOptions& options = context_.server.options;
  refusal = Refusal::Conflict;
  std::optional<Publication> claim = context_.publishing.Claim(
      name,
      PublishSource{
          Protocol::Http, true,
          options.originHost + ":" + std::to_string(options.originPort)},
      refusal);
  // Pulled or published already: whatever is there. At the stream limit,
  // the caller answers 503.
  if (!claim) {
    return refusal == Refusal::TooManyStreams
               ? nullptr
               : context_.server.registry.FindReserved(name);
  }
  claim->hub->Reserve();  // a new hub: for the viewer that asked
  auto pull = std::make_shared<OriginPull>(context_, claim->hub, claim->body);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pulls_[name] = pull;
  }
  context_.publishing.Start(
      *claim, ContainerFormat::MpegTs,
      [this, name, pull](Ingest::Outcome, const std::string&) {
        pull->Stop();
        Forget(name, pull);
      });
  pull->Start();
  return claim->hub;
}

void EdgeOrigin::ViewerLeft(const std::shared_ptr<StreamHub>& hub) {
  if (context_.stopping.load()) return;
  const auto armed = std::chrono::steady_clock::now();
  auto timer = std::make_shared<asio::steady_timer>(context_.ioc);
  timer->expires_after(Millis(context_.server.options.edgeLingerSeconds));
  timer->async_wait([this, hub, timer, armed](error_code ec) {
    if (ec || context_.stopping.load()) return;
    // A viewer that came and went meanwhile armed a timer of its own; one
    // that found the hub meanwhile keeps it. The name goes first: a viewer
    // arriving while this pull winds down starts a new one instead of
    // finding the hub being torn down.
    std::shared_ptr<OriginPull> pull = Find(hub->Name());
    if (pull && context_.server.registry.ReleaseIfIdle(hub, armed)) {
      Log("[" + hub->Name() + "] edge pull stops: no viewer");
      pull->Stop();
    }
  });
}

void EdgeOrigin::StopAll() {
  std::vector<std::shared_ptr<OriginPull>> pulling;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& entry : pulls_) pulling.push_back(entry.second);
  }
  for (auto& pull : pulling) pull->Stop();
}

void EdgeOrigin::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  pulls_.clear();
}

void EdgeOrigin::Forget(const std::string& name,
                        const std::shared_ptr<OriginPull>& pull) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto at = pulls_.find(name);
  if (at != pulls_.end() && at->second == pull) pulls_.erase(at);
}

std::shared_ptr<OriginPull> EdgeOrigin::Find(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto at = pulls_.find(name);
  return at == pulls_.end() ? nullptr : at->second;
}

}  // namespace Server
}  // namespace Halvex
