// ServerLog: the server's one log line format, on standard error:
// "livemedia-server: " and the line, which names the stream ("[NAME] ...")
// or the peer it concerns.
//
// Lines are written by a thread of their own from a bounded queue, so that
// a standard error nobody reads (a supervisor's pipe, full) stalls that
// thread only and never a thread that serves. A line that finds the queue
// full is dropped and counted, and once the writer can write again a line
// says how many went. A standard error that was closed drops every line
// (no SIGPIPE).
//
// Thread-safety: any thread; Log never blocks on standard error. Each line
// is written whole, in the order the lines were logged.

#ifndef HALVEX_TOOLS_SERVER_SERVER_LOG_H_
#define HALVEX_TOOLS_SERVER_SERVER_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Halvex {
namespace Server {

// Bytes of lines that may wait for standard error; beyond, lines drop.
constexpr size_t MaxQueuedLogBytes = 256 * 1024;
// How long the end of the process waits for waiting lines to be written.
constexpr auto LogFlushDeadline = std::chrono::seconds(2);

void Log(const std::string& line);

// Lines dropped since the process started.
uint64_t LogLinesDropped();

// Waits until every line logged so far is written, or `deadline` passed;
// false on the deadline. The end of the process does this by itself.
bool FlushLog(std::chrono::milliseconds deadline);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_LOG_H_
