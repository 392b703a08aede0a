// ViewerSeam: how a viewer of any protocol (HTTP-TS today; SRT, and the HLS
// packager as a viewer of its own) takes a stream: it opens a viewer place
// by name, waits for the stream's source to be decided, joins (PAT/PMT, the
// current group from its key frame, then the live flow, in one bounded
// queue) and drains that queue with its own writes. The framing and the
// socket stay with the viewer's session; the join stays here.
//
// A new viewer protocol plugs in like this:
//
//   class SrtViewer : public ViewerWriter,
//                     public std::enable_shared_from_this<SrtViewer> {
//     void Wake() override { post Pump() to this session's thread; }
//   };
//   Refusal refusal;
//   std::unique_ptr<LiveViewer> place =
//       seam.Open(name, Protocol::Srt, peer, refusal);
//   if (!place) { count and answer `refusal` (NotFound, TooManyViewers); }
//   place->WhenDecided([weak](bool live) { post OnDecided(live); });
//   OnDecided(live): if (!place->Join(live, weak_from_this(), refusal))
//                      count and answer `refusal` (NotFound, BadGateway);
//   Pump(): place->Take(chunks, max) and write them; Ended with nothing
//           left: finish the stream; Cut: place->CutSlow() and close.
//
// Rules a viewer keeps: the LiveViewer is the viewer's place, counted in
// the viewer limit from Open to its destruction, which unsubscribes; Take
// is called by one writer at a time; Wake may come from any thread, with
// no lock held, and must not block; bytes the writer sent are reported
// with Sent.
//
// Thread-safety: the seam's operations may be called from any thread; a
// LiveViewer's from its writer's thread, except Wake's origin.

#ifndef HALVEX_TOOLS_SERVER_VIEWER_SEAM_H_
#define HALVEX_TOOLS_SERVER_VIEWER_SEAM_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Halvex/LiveMediaService.h"
#include "PlaySecret.h"
#include "Protocol.h"
#include "ServerContext.h"
#include "ServerCounters.h"
#include "ServerOptions.h"
#include "StreamHub.h"
#include "StreamRegistry.h"
#include "ViewerQueue.h"

namespace Halvex {
namespace Server {

// The writer side of a viewer: whatever drains its queue to a socket.
class ViewerWriter {
 public:
  virtual ~ViewerWriter() = default;
  // There is something to take, or the viewer was cut (its writer may be
  // stuck in a write that never completes). Any thread; must not block.
  virtual void Wake() = 0;
};

// What an edge adds to finding a stream: a name not here is pulled from the
// origin, and a pulled stream learns when a viewer left it.
class StreamOrigin {
 public:
  virtual ~StreamOrigin() = default;
  // The hub of a pull of `name`, new or running; null if it cannot be had,
  // with `refusal` TooManyStreams at the stream limit.
  virtual std::shared_ptr<StreamHub> Pull(const std::string& name,
                                          Refusal& refusal) = 0;
  // A viewer of the pulled `hub` left (or never joined).
  virtual void ViewerLeft(const std::shared_ptr<StreamHub>& hub) = 0;
};

class LiveViewer;

class ViewerSeam {
 public:
  using Context = ServerContext;

  // `origin`: an edge's pulls, or null.
  ViewerSeam(Context context, StreamOrigin* origin);

  // A signed URL's values as the viewer gave them (empty: absent).
  struct PlayTicket {
    std::string expires;
    std::string token;
  };

  // A viewer place for the stream `name`, taken atomically against
  // --max-viewers; null with `refusal` NotFound or TooManyViewers, which the
  // caller counts and answers. `peer` names the viewer in the log.
  std::unique_ptr<LiveViewer> Open(const std::string& name, Protocol protocol,
                                   const std::string& peer, Refusal& refusal) {
    return Open(name, protocol, peer, PlayTicket{}, refusal);
  }

  // The same, for a viewer that presented `ticket`: with a play secret,
  // null with `refusal` NotSigned unless the ticket is good for `name`.
  std::unique_ptr<LiveViewer> Open(const std::string& name, Protocol protocol,
                                   const std::string& peer,
                                   const PlayTicket& ticket, Refusal& refusal);
  // Whether `ticket` lets `peer` see `name` (always without a play secret);
  // a refusal is logged, without the token.
  bool Admits(const std::string& name, const std::string& peer,
              const PlayTicket& ticket) const;

  // From now on playing needs a URL signed with `secret` (null: anyone
  // may play); the secret outlives the seam.
  void SetPlaySecret(const PlaySecret* secret) { secret_ = secret; }
  bool SignsPlay() const { return secret_ != nullptr; }

  // A place for the server's own reader of `hub` (the HLS packager): not
  // counted against --max-viewers nor among the viewers, joined like one.
  std::unique_ptr<LiveViewer> OpenInternal(std::shared_ptr<StreamHub> hub,
                                           const std::string& peer);

 private:
  friend class LiveViewer;
  bool TakePlace();

  Context context_;
  StreamOrigin* const origin_;
  const PlaySecret* secret_ = nullptr;
};

// One viewer's place in one stream.
class LiveViewer {
 public:
  ~LiveViewer();
  LiveViewer(const LiveViewer&) = delete;
  LiveViewer& operator=(const LiveViewer&) = delete;

  // `decided(live)` runs once, when the source has shown its media or
  // failed: on the deciding thread, or at once if it is decided already.
  void WhenDecided(std::function<void(bool live)> decided);
  // Stops waiting for the decision: true if `decided` will not run (it is
  // dropped now, and what it holds with it), false if it ran or runs. The
  // place does this itself when it goes.
  bool StopWaiting();

  // Joins the live flow with a queue of --viewer-queue bytes that wakes
  // `writer`, then the group (unless --no-group). False with `refusal`
  // NotFound (the stream is gone) or BadGateway (an edge's origin failed).
  bool Join(bool live, std::weak_ptr<ViewerWriter> writer, Refusal& refusal);
  // The same, waking by `wake` (any thread, no lock held; must not block):
  // for a writer that can be woken without a reference to it, which would
  // be taken and dropped at every packet.
  bool Join(bool live, std::function<void()> wake, Refusal& refusal);

  // After Join: the queue's chunks, at most `maxBytes` beyond the first
  // (`emptied`: see ViewerQueue::Take).
  ViewerQueue::State Take(std::vector<Chunk>& out, size_t maxBytes,
                          bool* emptied = nullptr);
  ViewerQueue::State CurrentState() const;
  // Bytes the writer put on the wire.
  void Sent(size_t bytes);
  // The queue passed its bound: counted and logged; the writer closes.
  void CutSlow();

  const std::string& Name() const { return hub_->Name(); }
  // Whether an edge pulls the stream from its origin.
  bool Pulled() const { return hub_->Pulled(); }
  Protocol ViewerProtocol() const { return protocol_; }

 private:
  friend class ViewerSeam;
  LiveViewer(ViewerSeam& seam, std::shared_ptr<StreamHub> hub,
             Protocol protocol, std::string peer, bool internal = false);

  ViewerSeam& seam_;
  const std::shared_ptr<StreamHub> hub_;
  const Protocol protocol_;
  const std::string peer_;
  const bool internal_;
  std::shared_ptr<ViewerQueue> queue_;
  uint64_t waiting_ = 0;  // the hub's ticket while `decided` waits
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_VIEWER_SEAM_H_
