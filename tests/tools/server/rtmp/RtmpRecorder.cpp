// halvex_rtmp_recorder: takes one RTMP publisher on loopback, answers it with
// the server's own session layer, and writes what the client sent (the seed
// for the fuzz target) and the FLV the session made of it. For
// fuzz/record_rtmp_seeds.py; not part of the server.
//
//   halvex_rtmp_recorder CLIENT_BYTES_FILE FLV_FILE [MAX_CLIENT_BYTES]
//
// Prints "port N" once it listens on 127.0.0.1, ends when the client closes
// or after MAX_CLIENT_BYTES (default 1 MiB) were recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RtmpPublishSession.h"

namespace {

// One thread serves one connection from accept to close. Each chunk from the client is written to
// the capture file first and then fed to the session, whose replies go back on the same socket.
// The session reports through this handler, which accepts every publish request and appends the
// FLV bytes to a file it does not own; main opens and closes it.
class Recorder : public Halvex::Server::RtmpPublishHandler {
 public:
  explicit Recorder(FILE* flv) : flv_(flv) {}
  Verdict OnPublish(const Halvex::Server::RtmpPublishRequest& request,
                    std::string&) override {
    std::fprintf(stderr, "recorder: publish app=%s name=%s query=%s\n",
                 request.app.c_str(), request.name.c_str(),
                 request.query.c_str());
    return Verdict::Accepted;
  }
  void OnFlv(const unsigned char* data, size_t size) override {
    std::fwrite(data, 1, size, flv_);
  }
  void OnUnpublish() override {
    std::fprintf(stderr, "recorder: unpublished\n");
  }

 private:
  FILE* flv_;
};

bool SendAll(int socket, const std::vector<unsigned char>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL turns a closed peer into a failed call instead of a SIGPIPE that would end the
    // process.
    const ssize_t n =
        send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s CLIENT_BYTES_FILE FLV_FILE [MAX_CLIENT_BYTES]\n",
                 argv[0]);
    return 2;
  }
  const size_t maxBytes =
      argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024 * 1024;
  FILE* recorded = std::fopen(argv[1], "wb");
  FILE* flv = std::fopen(argv[2], "wb");
  if (recorded == nullptr || flv == nullptr) return 1;

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so bind picks a free one and getsockname writes it back into
  // address.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    std::perror("recorder: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  // Into a pipe stdout is block buffered; without the flush the port would stay unseen while
  // accept waits for the client that needs it.
  std::fflush(stdout);
  const int client = accept(listener, nullptr, nullptr);
  if (client < 0) return 1;

  Recorder handler(flv);
  Halvex::Server::RtmpPublishSession session(handler, 8 * 1024 * 1024);
  std::vector<unsigned char> buffer(64 * 1024);
  size_t total = 0;
  int status = 0;
  for (;;) {
    const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    // With a limit of 100000, 65536 bytes recorded and 50000 received, 34464 are kept; the session
    // is still fed all 50000.
    const size_t keep = total + static_cast<size_t>(n) > maxBytes
                            ? maxBytes - total
                            : static_cast<size_t>(n);
    std::fwrite(buffer.data(), 1, keep, recorded);
    total += keep;
    std::vector<unsigned char> out;
    const auto result =
        session.Feed(buffer.data(), static_cast<size_t>(n), out);
    // Replies go out before the result is looked at, so what the session wrote ahead of closing is
    // still sent.
    if (!SendAll(client, out)) break;
    if (result == Halvex::Server::RtmpPublishSession::Status::Close) {
      std::fprintf(stderr, "recorder: closed: %s\n",
                   session.CloseReason().c_str());
      // Once a client is connected, only a close by the session gives status 1; a client that
      // leaves, a failed send or a reached limit gives 0.
      status = 1;
      break;
    }
    if (total >= maxBytes) break;
  }
  std::fprintf(stderr, "recorder: %zu client bytes\n", total);
  close(client);
  close(listener);
  std::fclose(recorded);
  std::fclose(flv);
  return status;
}
