/*
 * Checks that TsRemuxer turns each frame into whole MPEG-TS packets with the program tables kept
 * apart. The first test feeds SplitTables hand-made packets; the others open a remuxer from codec
 * parameters, push frames through MuxOne and look at the bytes that come out. PlainMuxer is the
 * yardstick for the last test: it gives the same frames to libavformat directly and removes the
 * tables with the same SplitTables, so the two outputs can be compared byte for byte.
 */
#include "TsRemuxer.h"

#include <gtest/gtest.h>

#include <vector>

#include "MemoryMuxer.h"

namespace Halvex {
namespace Server {
namespace {

int PidOf(const unsigned char* packet) {
  // A PID has 13 bits: the low five of byte 1, then byte 2. The mask drops the flags above them,
  // so 0x41 0x00 gives 0x100 although the payload start flag is set.
  return ((packet[1] & 0x1f) << 8) | packet[2];
}

std::vector<unsigned char> TsPacket(int pid, unsigned char fill) {
  // The fill value tells apart packets of the same PID. It also stays in byte 3, so the continuity
  // counter means nothing here; the split has to go by PID.
  std::vector<unsigned char> packet(188, fill);
  packet[0] = 0x47;
  packet[1] = static_cast<unsigned char>(pid >> 8);
  packet[2] = static_cast<unsigned char>(pid & 0xff);
  return packet;
}

TEST(TsRemuxerSplit, TakesTheTablesOutAndKeepsAPartialPacket) {
  std::vector<unsigned char> pending;
  for (auto p : {TsPacket(0, 1), TsPacket(0x1000, 2), TsPacket(0x11, 3),
                 TsPacket(0x100, 4), TsPacket(0, 5), TsPacket(0x101, 6)}) {
    pending.insert(pending.end(), p.begin(), p.end());
  }
  // Two bytes are too few to show a whole PID, so they can only be judged once the rest has
  // arrived and must stay in pending.
  pending.insert(pending.end(), {0x47, 0x01});  // the start of the next
  std::vector<unsigned char> pat, pmt, out;
  TsRemuxer::SplitTables(pending, pat, pmt, out);
  // Six whole packets went in: two were PATs, one was the PMT, and the one on 0x11 turns up in
  // none of the results.
  ASSERT_EQ(out.size(), 2u * 188);
  EXPECT_EQ(PidOf(out.data()), 0x100);
  EXPECT_EQ(PidOf(out.data() + 188), 0x101);
  EXPECT_EQ(pat, TsPacket(0, 5)) << "the latest PAT";
  EXPECT_EQ(pmt, TsPacket(0x1000, 2));
  EXPECT_EQ(pending, (std::vector<unsigned char>{0x47, 0x01}));
}

AVCodecParameters* Parameters(AVMediaType type, AVCodecID codec) {
  // The caller owns the result and releases it with avcodec_parameters_free.
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  parameters->codec_type = type;
  parameters->codec_id = codec;
  if (type == AVMEDIA_TYPE_AUDIO) {
    parameters->sample_rate = 48000;
    parameters->ch_layout.nb_channels = 1;
  }
  return parameters;
}

// Muxes one packet of `bytes` with the given timestamp (90 kHz).
int MuxOne(TsRemuxer& muxer, int index, const std::vector<unsigned char>& bytes,
           int64_t ts, bool key, std::vector<unsigned char>& out) {
  AVPacket* packet = av_packet_alloc();
  av_new_packet(packet, static_cast<int>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), packet->data);
  // Equal timestamps mean that decoding order is display order, as in a stream without B-frames.
  packet->pts = packet->dts = ts;
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  // The result is kept so that the packet is freed on failure as well.
  const int result = muxer.Mux(packet, index, out);
  av_packet_free(&packet);
  return result;
}

TEST(TsRemuxer, EachAccessUnitComesOutWholeAndAloneWithTheTablesApart) {
  AVCodecParameters* video = Parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AVCodecParameters* audio = Parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  std::string error;
  auto muxer = TsRemuxer::Open({video, audio}, error);
  // The parameters go before the first packet is muxed, so the remuxer must not depend on them
  // after Open.
  avcodec_parameters_free(&video);
  avcodec_parameters_free(&audio);
  ASSERT_TRUE(muxer) << error;

  // An access unit delimiter and a slice; an ADTS frame longer than the
  // muxer's smallest PES payload.
  const std::vector<unsigned char> frame{0, 0, 0, 1,    9,    0xf0, 0,
                                         0, 0, 1, 0x65, 0x88, 0x84};
  std::vector<unsigned char> adts{0xff, 0xf1, 0x50, 0x80, 0x01, 0x7f, 0xfc};
  adts.resize(200, 0x21);
  for (int i = 0; i < 3; ++i) {
    for (int index : {0, 1}) {
      SCOPED_TRACE(index);
      // A fresh buffer for each call shows that the frame's bytes came from this call and not from
      // a later one.
      std::vector<unsigned char> out;
      ASSERT_EQ(MuxOne(*muxer, index, index == 0 ? frame : adts,
                       90000 + i * 3600, i == 0, out),
                0);
      ASSERT_FALSE(out.empty()) << "the muxer held the packet back";
      ASSERT_EQ(out.size() % 188, 0u);
      for (size_t at = 0; at < out.size(); at += 188) {
        EXPECT_EQ(out[at], 0x47);
        const int pid = PidOf(&out[at]);
        EXPECT_NE(pid, 0);
        EXPECT_NE(pid, 0x1000);
        EXPECT_NE(pid, 0x11);
      }
    }
  }
  // Two packets of 188 bytes: the PAT, then the PMT.
  ASSERT_EQ(muxer->Header().size(), 376u);
  EXPECT_EQ(PidOf(muxer->Header().data()), 0);
  EXPECT_EQ(PidOf(muxer->Header().data() + 188), 0x1000);

  // A timestamp going backwards is refused and leaves no bytes.
  std::vector<unsigned char> out;
  // The last video frame was at 90000 + 2 * 3600 = 97200, so 1000 lies before it.
  EXPECT_LT(MuxOne(*muxer, 0, frame, 1000, false, out), 0);
  EXPECT_TRUE(out.empty());

  // A short audio frame waits for the next one, or for the flush.
  const std::vector<unsigned char> shortFrame(adts.begin(), adts.begin() + 20);
  // Success with no bytes is a valid outcome: a caller can't take 0 to mean that something came
  // out.
  ASSERT_EQ(MuxOne(*muxer, 1, shortFrame, 200000, false, out), 0);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(muxer->Flush(out), 0);
  // The 20 bytes fit in a single transport packet, which is padded to its full size.
  EXPECT_EQ(out.size(), 188u);
}

// libavformat's own MPEG-TS muxer, set up as TsRemuxer sets up its own but
// given each frame as it comes: what TsRemuxer's bytes must equal.
class PlainMuxer {
 public:
  PlainMuxer() {
    std::string error;
    // opened_ stays false on this path, and the test must ask Opened before it calls Mux.
    if (!output_.Open("mpegts", error)) return;
    AVStream* stream = avformat_new_stream(output_.Format(), nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->time_base = AVRational{1, 90000};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "pes_payload_size", "0", 0);
    // Keeps the timestamps as given; a shift by the muxer would change the bytes being compared.
    av_dict_set(&options, "mpegts_copyts", "1", 0);
    av_dict_set_int(&options, "mpegts_pmt_start_pid", 0x1000, 0);
    // Both periods are in seconds, a whole day, so that no table is repeated just because time has
    // passed.
    av_dict_set(&options, "pat_period", "86400", 0);
    av_dict_set(&options, "sdt_period", "86400", 0);
    opened_ = avformat_write_header(output_.Format(), &options) >= 0;
    // avformat_write_header leaves the options it did not use in the dictionary, which is still
    // ours to free.
    av_dict_free(&options);
    output_.Flush();
    // Drops whatever opening wrote, so that the first Mux returns its own frame alone.
    output_.Pending().clear();
  }
  bool Opened() const { return opened_; }

  std::vector<unsigned char> Mux(const std::vector<unsigned char>& bytes,
                                 int64_t ts, bool key) {
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), packet->data);
    packet->pts = packet->dts = ts;
    packet->flags = key ? AV_PKT_FLAG_KEY : 0;
    // Unlike av_interleaved_write_frame, this call does not queue the packet for interleaving, so
    // the flush below can collect its bytes.
    av_write_frame(output_.Format(), packet);
    av_packet_free(&packet);
    output_.Flush();
    // The tables are split off and forgotten: only the stream's own packets are compared.
    std::vector<unsigned char> pat, pmt, out;
    TsRemuxer::SplitTables(output_.Pending(), pat, pmt, out);
    return out;
  }

 private:
  MemoryMuxer output_;
  bool opened_ = false;
};

// TsRemuxer puts the access unit delimiter in itself where the muxer would,
// so that the muxer need not copy the frame: the bytes must not change,
// whatever the frame holds before its first slice.
TEST(TsRemuxer, DelimitsEachH264FrameAsTheMuxerWould) {
  AVCodecParameters* video = Parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  std::string error;
  auto muxer = TsRemuxer::Open({video}, error);
  avcodec_parameters_free(&video);
  ASSERT_TRUE(muxer) << error;
  PlainMuxer plain;
  ASSERT_TRUE(plain.Opened());

  using Bytes = std::vector<unsigned char>;
  // A transport packet has room for at most 184 bytes after its header, so 400 bytes need at least
  // three, and the comparison also covers how a frame is continued.
  const Bytes slice(400, 0x11);  // past one transport packet
  // The prefix is taken by value, so each case gets a frame of its own with the shared slice data
  // behind it.
  const auto unit = [&](Bytes prefix) {
    prefix.insert(prefix.end(), slice.begin(), slice.end());
    return prefix;
  };
  const struct {
    const char* what;
    Bytes frame;
    bool key;
  } cases[] = {
      {"parameter sets, then a key slice",
       unit({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65}),
       true},
      {"a slice after a three-byte start code", unit({0, 0, 1, 0x41}), false},
      {"a slice after a four-byte start code", unit({0, 0, 0, 1, 0x41}), false},
      {"SEI, then a slice", unit({0, 0, 0, 1, 6, 5, 0, 0, 1, 0x41}), false},
      {"a delimiter already", unit({0, 0, 0, 1, 9, 0xf0, 0, 0, 1, 0x41}),
       false},
      {"SEI, then a delimiter",
       unit({0, 0, 0, 1, 6, 5, 0, 0, 1, 9, 0xf0, 0, 0, 1, 0x41}), false},
      {"no slice at all", Bytes{0, 0, 0, 1, 6, 5, 0x80}, false},
      {"no start code", unit({0, 0, 0x0a, 0x41}), false},
      {"shorter than a start code", Bytes{0, 0, 1}, false},
  };
  int64_t ts = 90000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Time must move on with each case, since a step back is refused; the first frame is at 93600.
    ts += 3600;
    std::vector<unsigned char> out{0xaa};  // bytes already there stay
    ASSERT_EQ(MuxOne(*muxer, 0, c.frame, ts, c.key, out), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], 0xaa);
    // Both muxers get the same frames in the same order, so running state such as the continuity
    // counters stays in step. The comparison starts after the byte that was there before.
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), plain.Mux(c.frame, ts, c.key));
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
