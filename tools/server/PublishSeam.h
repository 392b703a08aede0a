// PublishSeam: how a source of any protocol becomes a live stream. A
// publisher session (HTTP, RTMP, SRT) or an edge's pull claims a NAME, feeds
// the bytes it receives into the claim's bounded body queue, starts the
// ingest with the container format those bytes are in, and learns the
// outcome from one callback. Nothing here knows a socket.
//
// A new protocol plugs in like this:
//
//   Refusal refusal;
//   std::optional<Publication> claim =
//       seam.Claim(name, {Protocol::Srt, false, peer}, refusal);
//   if (!claim) { count and answer `refusal` (Conflict: 409 for HTTP,
//                 TooManyStreams: 503) in the protocol's own words; return; }
//   claim->body->SetResume(...);  // post "read again" to the session
//   seam.Start(*claim, ContainerFormat::MpegTs, [](Outcome, detail) {
//     post the outcome to the session; });
//   then, on the session's own thread: every read goes to
//   claim->body->Push (false: stop reading until the resume callback),
//   and the end of the bytes to claim->body->Finish(clean).
//
// Rules a publisher keeps: one claim per session, released by the ingest
// once it ended (the name is free again after the outcome callback); the
// body queue is the only way bytes reach the ingest; the outcome callback
// runs once, on the ingest's thread, and must not block (post it). Bytes
// pushed count as the claim's protocol in /metrics, and /api/streams shows
// the protocol of the stream.
//
// Thread-safety: every operation may be called from any thread. The seam
// outlives every ingest it started: its destructor stops and joins them.

#ifndef HALVEX_TOOLS_SERVER_PUBLISH_SEAM_H_
#define HALVEX_TOOLS_SERVER_PUBLISH_SEAM_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ByteQueue.h"
#include "Halvex/LiveMediaService.h"
#include "Ingest.h"
#include "Protocol.h"
#include "PublishHook.h"
#include "PublishKeys.h"
#include "ServerContext.h"
#include "ServerCounters.h"
#include "Recorder.h"
#include "ServerOptions.h"
#include "StreamHub.h"
#include "StreamRegistry.h"

namespace Halvex {
namespace Server {

// Who claims a name.
struct PublishSource {
  Protocol protocol = Protocol::Http;
  bool pulled = false;  // an edge's pull from its origin
  std::string from;     // the peer, or the origin, for the log
};

// A claimed name: the hub viewers will find, and the queue its bytes go in.
struct Publication {
  std::shared_ptr<StreamHub> hub;
  std::shared_ptr<ByteQueue> body;
  PublishSource source;
};

class PublishSeam {
 public:
  using Context = ServerContext;
  using OutcomeCallback =
      std::function<void(Ingest::Outcome, const std::string& detail)>;

  // `claimed`, if given, learns of every claimed hub (on the claiming
  // thread, before the claim is returned).
  explicit PublishSeam(
      Context context,
      std::function<void(const std::shared_ptr<StreamHub>&)> claimed = nullptr);
  // Stops every ingest and joins its thread.
  ~PublishSeam();
  PublishSeam(const PublishSeam&) = delete;
  PublishSeam& operator=(const PublishSeam&) = delete;

  // Claims `name`: nothing, with `refusal` set, if the seam has publish
  // keys and none of them that may publish `name` is the source's key
  // (Refusal::NoPublishKey, logged without the key), a source has it
  // already (Refusal::Conflict) or the stream limit is reached
  // (TooManyStreams); the caller counts and answers the refusal. A claim is
  // counted in publishes and logged ("[NAME] publish from PEER"). `key` is the
  // publish key the source presented (empty: none); it is checked, never
  // logged, and an edge's pull needs none.
  std::optional<Publication> Claim(const std::string& name,
                                   const PublishSource& source,
                                   const std::string& key, Refusal& refusal);
  // The same for a source that presented no key.
  std::optional<Publication> Claim(const std::string& name,
                                   const PublishSource& source,
                                   Refusal& refusal) {
    return Claim(name, source, std::string(), refusal);
  }

  // Starts the claim's ingest, reading its body as `format`. `outcome` is
  // called once, on the ingest's thread, after the outcome is logged and
  // the name released.
  void Start(const Publication& publication, ContainerFormat format,
             OutcomeCallback outcome);

  // The server stops: every body is aborted, so every ingest ends soon;
  // later ingests are stopped as they start. `ended` (if any) is called
  // once, on the thread of the last ingest to end (or at once if none
  // runs), after that ingest's end was told to the hook. Each of several
  // callers (a listener and the server that stops with it) gets its call.
  void StopAll(std::function<void()> ended);

  // Ingests that have not yet called their outcome callback.
  size_t Running() const;

  // Publishes started from now on are recorded (an edge's pulls are not);
  // the recorder outlives the seam.
  void SetRecorder(Recorder* recorder) { recorder_ = recorder; }

  // From now on a publish needs a key of `keys` (null: anyone may
  // publish); the keys outlive the seam.
  void SetKeys(const PublishKeys* keys) { keys_ = keys; }

  // The publish hooks: `ask` tells the back end of a publish and calls its
  // callback once, on any thread, with whether it allows it; `ended` tells
  // it a publish ended. Either may be empty; set before the first publish.
  using HookAsk =
      std::function<void(const HookEvent&, std::function<void(bool)>)>;
  using HookTell = std::function<void(const HookEvent&)>;
  void SetHooks(HookAsk ask, HookTell ended) {
    ask_ = std::move(ask);
    ended_ = std::move(ended);
  }
  // Replaces the constructor's `claimed`; set before the first publish.
  void SetClaimed(
      std::function<void(const std::shared_ptr<StreamHub>&)> claimed) {
    claimed_ = std::move(claimed);
  }

  // Decides whether the source may publish `name` before it claims it:
  // its key (as Claim checks it), then the --on-publish hook, told `query`
  // (the publisher's own words, key included; never logged). `then` gets
  // true, or false with the refusal (NoPublishKey, HookRefused) to count
  // and answer; it runs at once without a hook, else on a network thread.
  void Admit(const std::string& name, const PublishSource& source,
             const std::string& key, const std::string& query,
             std::function<void(bool, Refusal)> then);

  // The key check alone, as Claim makes it (a refusal is logged). For a
  // protocol that must decide before it accepts a connection.
  bool KeyAccepted(const std::string& name, const PublishSource& source,
                   const std::string& key) const;
  // Whether --on-publish decides; a protocol that cannot wait for it
  // refuses every publish rather than pass by the back end.
  bool HasPublishHook() const { return static_cast<bool>(ask_); }

  // Ends the publish that feeds `hub` as if its body broke off: its
  // viewers' responses end cleanly, the name is freed. False if no ingest
  // of the seam feeds it.
  bool StopPublish(const std::shared_ptr<StreamHub>& hub);

 private:
  void Reap();
  void Ended();

  Context context_;
  Recorder* recorder_ = nullptr;
  const PublishKeys* keys_ = nullptr;
  HookAsk ask_;
  HookTell ended_;
  std::function<void(const std::shared_ptr<StreamHub>&)> claimed_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Ingest>> ingests_;  // guarded by mutex_
  size_t running_ = 0;                            // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  std::vector<std::function<void()>> whenEnded_;  // guarded by mutex_
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PUBLISH_SEAM_H_
