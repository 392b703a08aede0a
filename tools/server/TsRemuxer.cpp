#include "TsRemuxer.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace Halvex {
namespace Server {
namespace {

constexpr size_t TsPacketSize = 188;
constexpr unsigned char TsSync = 0x47;
constexpr int PatPid = 0x0000;
constexpr int SdtPid = 0x0011;
// The muxer's first PMT pid, set explicitly so that the split knows it.
constexpr int PmtPid = 0x1000;
constexpr int IoBufferSize = 32 * 1024;

}  // namespace

TsRemuxer::~TsRemuxer() {
  if (format_ != nullptr) {
    format_->pb = nullptr;
    avformat_free_context(format_);
  }
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int TsRemuxer::WriteCallback(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<TsRemuxer*>(opaque);
  self->pending_.insert(self->pending_.end(), data, data + size);
  return size;
}

std::unique_ptr<TsRemuxer> TsRemuxer::Open(
    const std::vector<const AVCodecParameters*>& streams, std::string& error) {
  std::unique_ptr<TsRemuxer> muxer(new TsRemuxer);
  if (avformat_alloc_output_context2(&muxer->format_, nullptr, "mpegts",
                                     nullptr) < 0) {
    error = "cannot set up the MPEG-TS muxer";
    return nullptr;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferSize));
  if (buffer == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  muxer->io_ = avio_alloc_context(buffer, IoBufferSize, 1, muxer.get(),
                                  nullptr, &TsRemuxer::WriteCallback, nullptr);
  if (muxer->io_ == nullptr) {
    av_free(buffer);
    error = "out of memory";
    return nullptr;
  }
  muxer->format_->pb = muxer->io_;
  muxer->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The publisher's packets go out as they came, unrepaired.
  muxer->format_->flags &= ~AVFMT_FLAG_AUTO_BSF;
  for (const AVCodecParameters* parameters : streams) {
    AVStream* stream = avformat_new_stream(muxer->format_, nullptr);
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
  const int result = avformat_write_header(muxer->format_, &options);
  av_dict_free(&options);
  if (result < 0) {
    error = "the MPEG-TS muxer refuses the streams: " + Relay::ErrorText(result);
    return nullptr;
  }
  avio_flush(muxer->io_);
  std::vector<unsigned char> ignored;
  SplitTables(muxer->pending_, muxer->pat_, muxer->pmt_, ignored);
  return muxer;
}

AVRational TsRemuxer::TimeBase(int index) const {
  return format_->streams[index]->time_base;
}

int TsRemuxer::Mux(AVPacket* packet, int index, std::vector<unsigned char>& out) {
  packet->stream_index = index;
  const int result = av_write_frame(format_, packet);
  av_packet_unref(packet);
  avio_flush(io_);
  if (result < 0) {
    pending_.clear();
    return result;
  }
  SplitTables(pending_, pat_, pmt_, out);
  if (!pat_.empty() && !pmt_.empty()) {
    header_.assign(pat_.begin(), pat_.end());
    header_.insert(header_.end(), pmt_.begin(), pmt_.end());
  }
  return 0;
}

int TsRemuxer::Flush(std::vector<unsigned char>& out) {
  const int result = av_write_frame(format_, nullptr);
  avio_flush(io_);
  if (result < 0) {
    pending_.clear();
    return result;
  }
  SplitTables(pending_, pat_, pmt_, out);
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
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace Server
}  // namespace Halvex
