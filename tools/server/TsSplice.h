// TsSplice: the transport-stream bytes that let a viewer's demuxer go on
// across a change of source within one response (a publisher that came
// back within the reconnect grace): an adaptation-only packet with the
// discontinuity_indicator before each PID's first packet of the new source,
// so that its continuity counters may start afresh, and program tables
// whose version moves on when the tracks differ, so that a demuxer reads
// them again.
//
// Every function reads whole 188-byte packets and ignores anything else.
//
// Thread-safety: TsSplicer is one source's state, for one thread; the free
// functions are plain.

#ifndef HALVEX_TOOLS_SERVER_TS_SPLICE_H_
#define HALVEX_TOOLS_SERVER_TS_SPLICE_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace Halvex {
namespace Server {

constexpr size_t TsPacketSize = 188;

// CRC-32/MPEG-2 of a PSI section.
uint32_t PsiCrc(const unsigned char* data, size_t size);

// The version_number of the first table section in `tables` (a PAT and a
// PMT, as TsRemuxer::Header gives them); -1 without one.
int TableVersion(const std::vector<unsigned char>& tables);

// Whether two headers describe the same program: their sections equal but
// for the version number and the CRC.
bool SameProgram(const std::vector<unsigned char>& a,
                 const std::vector<unsigned char>& b);

// `tables` with every section's version_number set to `version` (0 to 31)
// and its CRC recomputed.
std::vector<unsigned char> WithTableVersion(std::vector<unsigned char> tables,
                                            int version);

// Marks the first packet of each PID in the new source's bytes.
class TsSplicer {
 public:
  // Appends to `out` the bytes of `in`, each PID's first packet preceded by
  // an adaptation-only packet with the discontinuity_indicator (and the
  // counter one before that packet's, so that the two follow each other).
  void Mark(const std::vector<unsigned char>& in,
            std::vector<unsigned char>& out);

 private:
  std::set<int> marked_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_TS_SPLICE_H_
