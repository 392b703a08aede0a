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

int TsRemuxer::Mux(AVPacket* packet, int index,
                   std::vector<unsigned char>& out) {
  packet->stream_index = index;
  const int result = av_write_frame(output_.Format(), packet);
  av_packet_unref(packet);
  output_.Flush();
  if (result < 0) {
    output_.Pending().clear();
    return result;
  }
  SplitTables(output_.Pending(), pat_, pmt_, out);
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

void TsRemuxer::SplitTables(std::vector<unsigned char>& pending,
                            std::vector<unsigned char>& pat,
                            std::vector<unsigned char>& pmt,
                            std::vector<unsigned char>& out) {
  size_t at = 0;
  for (; at + TsPacketSize <= pending.size(); at += TsPacketSize) {
    const unsigned char* packet = pending.data() + at;
    const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
    if (packet[0] == TsSync && pid == PatPid) {
      pat.assign(packet, packet + TsPacketSize);
    } else if (packet[0] == TsSync && pid == PmtPid) {
      pmt.assign(packet, packet + TsPacketSize);
    } else if (packet[0] == TsSync && pid == SdtPid) {
      // Names of the service and its provider: nothing a player needs.
    } else {
      out.insert(out.end(), packet, packet + TsPacketSize);
    }
  }
  pending.erase(pending.begin(),
                pending.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace Server
}  // namespace Halvex
