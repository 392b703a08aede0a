// TsRemuxer: muxes a stream's access units into MPEG-TS bytes once, for
// every viewer, with libavformat's muxer writing into memory.
//
// Each Mux call returns whole transport packets of whole PES packets: the
// access unit it was given, so the bytes can travel as that unit's payload
// through the service. The muxer is told to merge no audio frames, but its
// smallest PES payload is 170 bytes: a shorter audio frame waits in the
// muxer and comes out with the next audio frame (or Flush). The program tables
// (PAT, PMT, SDT) are taken out of that flow: a viewer gets the latest PAT and
// PMT once, at the start of its response (Header), and its continuity counters
// stay unbroken however it joined. Timestamps are the publisher's, unshifted.
//
// Thread-safety: one thread at a time.

#ifndef HALVEX_TOOLS_SERVER_TS_REMUXER_H_
#define HALVEX_TOOLS_SERVER_TS_REMUXER_H_

#include <memory>
#include <string>
#include <vector>

#include "FfmpegSupport.h"
#include "MemoryMuxer.h"

namespace Halvex {
namespace Server {

class TsRemuxer {
 public:
  TsRemuxer(const TsRemuxer&) = delete;
  TsRemuxer& operator=(const TsRemuxer&) = delete;

  // One output stream per entry of `streams`, in order. Null with `error`
  // if the muxer refuses them.
  static std::unique_ptr<TsRemuxer> Open(
      const std::vector<const AVCodecParameters*>& streams, std::string& error);

  // The time base a packet for output stream `index` must be in.
  AVRational TimeBase(int index) const;

  // Muxes `packet` (its reference is taken) into output stream `index`, in
  // that stream's time base, and appends its transport packets to `out`.
  // A negative FFmpeg error if the muxer refused it (a timestamp going
  // backwards, say); `out` is then unchanged.
  int Mux(AVPacket* packet, int index, std::vector<unsigned char>& out);

  // What the muxer still holds (a short audio frame), appended to `out`.
  int Flush(std::vector<unsigned char>& out);

  // The latest PAT and PMT, 376 bytes; empty before the first Mux.
  const std::vector<unsigned char>& Header() const { return header_; }

  // Splits muxed bytes: program tables into `pat`/`pmt` (the latest of
  // each), everything else appended to `out`. Whole 188-byte packets only;
  // a trailing partial packet stays in `pending`. Exposed for tests.
  static void SplitTables(std::vector<unsigned char>& pending,
                          std::vector<unsigned char>& pat,
                          std::vector<unsigned char>& pmt,
                          std::vector<unsigned char>& out);

 private:
  TsRemuxer() = default;

  static bool NeedsDelimiter(const unsigned char* data, size_t size);
  void PrefixDelimiter(AVPacket* packet);
  // Whether `packet` is a table, kept in `pat`/`pmt` or dropped.
  static bool TakeTable(const unsigned char* packet,
                        std::vector<unsigned char>& pat,
                        std::vector<unsigned char>& pmt);
  // SplitTables in place, on the bytes of `out` from `start`.
  void TakeTables(std::vector<unsigned char>& out, size_t start);

  MemoryMuxer output_;
  std::vector<unsigned char> pat_;
  std::vector<unsigned char> pmt_;
  std::vector<unsigned char> header_;
  std::vector<unsigned char> delimited_;  // a frame with its delimiter
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_TS_REMUXER_H_
