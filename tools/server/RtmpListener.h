// RtmpListener: the server's RTMP side (--rtmp ADDR:PORT): the listening
// socket, one RtmpPublisher per connection, and the publish seam their
// accepted publishes go through.
//
// It serves on threads of its own (--threads of them) beside the HTTP
// side, and stops like it: on SIGINT or SIGTERM it stops accepting, closes
// every connection (their publishes break off, their viewers get the end of
// the stream) and waits for every ingest it started to end. A connection
// over --max-connections (all protocols together) is closed at once.
//
// Thread-safety: construct, Listen, Start and Wait on one thread.

#ifndef HALVEX_TOOLS_SERVER_RTMP_LISTENER_H_
#define HALVEX_TOOLS_SERVER_RTMP_LISTENER_H_

#include <memory>
#include <string>

#include "PublishSeam.h"
#include "ServerContext.h"

namespace Halvex {
namespace Server {

class Recorder;

class RtmpListener {
 public:
  // `recorder` (if any) records its publishes too; it outlives the listener.
  explicit RtmpListener(ServerContext context, Recorder* recorder = nullptr);
  ~RtmpListener();
  // Its publishers' seam, for the access checks; set before Start.
  PublishSeam& Publishing();
  RtmpListener(const RtmpListener&) = delete;
  RtmpListener& operator=(const RtmpListener&) = delete;

  enum class ListenResult { Listening, NotAnAddress, Failed };
  // Binds options.rtmpAddress:rtmpPort; otherwise a one-line `error`.
  ListenResult Listen(std::string& error);
  // The address and port bound, as "ADDR:PORT".
  std::string Endpoint() const;

  // Serves a connection accepted elsewhere (a TLS front's plain end): the
  // descriptor, which it owns from now on, and the client's "ADDR:PORT".
  // Any thread, after Start.
  void StartSession(int socket, std::string peer);

  // Starts serving on its threads; they run until SIGINT or SIGTERM. With
  // --rtmp-pin-cpus, blocks until each thread is on its CPU.
  void Start();
  // Returns once a signal stopped it and everything it started has ended.
  void Wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_LISTENER_H_
