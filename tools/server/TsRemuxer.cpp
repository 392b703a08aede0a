#include "TsRemuxer.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

#include "TsPackets.h"

namespace Halvex {
namespace Server {
namespace {

constexpr int SdtPid = 0x0011;
// The muxer's first PMT pid, set explicitly so that the split knows it.
constexpr int PmtPid = 0x1000;
constexpr int H264Delimiter = 9;
// After a frame larger than this, its copy's room is given back.
constexpr size_t KeptDelimitedBytes = 1024 * 1024;

}  // namespace

std::unique_ptr<TsRemuxer> TsRemuxer::Open(
    const std::vector<const AVCodecParameters*>& streams, std::string& error) {
  std::unique_ptr<TsRemuxer> muxer(new TsRemuxer);
  if (!muxer->output_.Open("mpegts", error)) return nullptr;
  AVFormatContext* format = muxer->output_.Format();
  for (const AVCodecParameters* parameters : streams) {
    AVStream* stream = avformat_new_stream(format, nullptr);
    if (stream == nullptr ||
        avcodec_parameters_copy(stream->codecpar, parameters) < 0) {
      error = "out of memory";
      return nullptr;
    }
    stream->codecpar->codec_tag = 0;
    stream->time_base = AVRational{1, 90000};
  }
  AVDictionary* options = nullptr;
  // One PES per audio frame: a packet's bytes are its own access unit.
  av_dict_set(&options, "pes_payload_size", "0", 0);
  av_dict_set(&options, "mpegts_copyts", "1", 0);
  av_dict_set_int(&options, "mpegts_pmt_start_pid", PmtPid, 0);
  // The tables go to each viewer once; repeating them in the flow would
  // only be stripped again.
  av_dict_set(&options, "pat_period", "86400", 0);
  av_dict_set(&options, "sdt_period", "86400", 0);
  const int result = avformat_write_header(format, &options);
  av_dict_free(&options);
  if (result < 0) {
    error =
        "the MPEG-TS muxer refuses the streams: " + Relay::ErrorText(result);
    return nullptr;
  }
  muxer->output_.Flush();
  std::vector<unsigned char> ignored;
  SplitTables(muxer->output_.Pending(), muxer->pat_, muxer->pmt_, ignored);
  return muxer;
}

AVRational TsRemuxer::TimeBase(int index) const {
  return output_.Format()->streams[index]->time_base;
}

// Whether an H.264 access unit in Annex B lacks the delimiter the muxer
// would put before it: none comes before its first slice. Anything else
// is left to the muxer as it is.
bool TsRemuxer::NeedsDelimiter(const unsigned char* data, size_t size) {
  if (size < 4 || data[0] != 0 || data[1] != 0) return false;
  if (data[2] != 1 && !(data[2] == 0 && data[3] == 1)) return false;
  for (size_t at = 0; at + 3 < size; ++at) {
    if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) continue;
    const int type = data[at + 3] & 0x1f;
    if (type == H264Delimiter) return false;
    if (type >= 1 && type <= 5) return true;  // a slice
    at += 2;
  }
  return false;
}

// The muxer gives a frame without a delimiter one in a fresh allocation,
// copying the frame into it; the kept buffer spares the allocation, which
// threads sharing the heap's arenas contend for at every frame.
void TsRemuxer::PrefixDelimiter(AVPacket* packet) {
  const auto size = static_cast<size_t>(packet->size);
  if (packet->data == nullptr || !NeedsDelimiter(packet->data, size)) return;
  static constexpr unsigned char Delimiter[] = {0,   0, 0, 1, H264Delimiter,
                                                0xf0};
  const size_t total = sizeof(Delimiter) + size;
  if (delimited_.capacity() > KeptDelimitedBytes) {
    std::vector<unsigned char>().swap(delimited_);
  }
  delimited_.resize(total + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(delimited_.data(), Delimiter, sizeof(Delimiter));
  std::memcpy(delimited_.data() + sizeof(Delimiter), packet->data, size);
  std::memset(delimited_.data() + total, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_buffer_unref(&packet->buf);  // the frame lives on in delimited_
  packet->data = delimited_.data();
  packet->size = static_cast<int>(total);
}

int TsRemuxer::Mux(AVPacket* packet, int index,
                   std::vector<unsigned char>& out) {
  packet->stream_index = index;
  AVFormatContext* format = output_.Format();
  if (index >= 0 && static_cast<unsigned>(index) < format->nb_streams &&
      format->streams[index]->codecpar->codec_id == AV_CODEC_ID_H264) {
    PrefixDelimiter(packet);
  }
  // The muxed bytes land after what `out` holds, with no copy between.
  std::vector<unsigned char>& pending = output_.Pending();
  const bool direct = pending.empty();
  const size_t start = out.size();
  if (direct) pending.swap(out);
  const int result = av_write_frame(format, packet);
  av_packet_unref(packet);
  output_.Flush();
  if (direct) pending.swap(out);
  if (result < 0) {
    out.resize(start);
    output_.Pending().clear();
    return result;
  }
  if (direct) {
    TakeTables(out, start);
  } else {
    SplitTables(output_.Pending(), pat_, pmt_, out);
  }
  if (!pat_.empty() && !pmt_.empty()) {
    header_.assign(pat_.begin(), pat_.end());
    header_.insert(header_.end(), pmt_.begin(), pmt_.end());
  }
  return 0;
}

int TsRemuxer::Flush(std::vector<unsigned char>& out) {
  const int result = av_write_frame(output_.Format(), nullptr);
  output_.Flush();
  if (result < 0) {
    output_.Pending().clear();
    return result;
  }
  SplitTables(output_.Pending(), pat_, pmt_, out);
  return 0;
}

bool TsRemuxer::TakeTable(const unsigned char* packet,
                          std::vector<unsigned char>& pat,
                          std::vector<unsigned char>& pmt) {
  if (packet[0] != TsSync) return false;
  const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
  if (pid == PatPid) {
    pat.assign(packet, packet + TsPacketSize);
  } else if (pid == PmtPid) {
    pmt.assign(packet, packet + TsPacketSize);
  } else if (pid != SdtPid) {
    return false;
  }
  // The SDT names the service and its provider: nothing a player needs.
  return true;
}

void TsRemuxer::SplitTables(std::vector<unsigned char>& pending,
                            std::vector<unsigned char>& pat,
                            std::vector<unsigned char>& pmt,
                            std::vector<unsigned char>& out) {
  size_t at = 0;
  for (; at + TsPacketSize <= pending.size(); at += TsPacketSize) {
    const unsigned char* packet = pending.data() + at;
    if (!TakeTable(packet, pat, pmt))
      out.insert(out.end(), packet, packet + TsPacketSize);
  }
  pending.erase(pending.begin(),
                pending.begin() + static_cast<std::ptrdiff_t>(at));
}

void TsRemuxer::TakeTables(std::vector<unsigned char>& out, size_t start) {
  size_t kept = start;
  size_t at = start;
  for (; at + TsPacketSize <= out.size(); at += TsPacketSize) {
    const unsigned char* packet = out.data() + at;
    if (TakeTable(packet, pat_, pmt_)) continue;
    if (kept != at) std::memmove(out.data() + kept, packet, TsPacketSize);
    kept += TsPacketSize;
  }
  // A partial packet waits for the rest, as in SplitTables.
  std::vector<unsigned char>& pending = output_.Pending();
  pending.insert(pending.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 out.end());
  out.resize(kept);
}

}  // namespace Server
}  // namespace Halvex
