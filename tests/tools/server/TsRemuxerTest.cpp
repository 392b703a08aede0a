#include "TsRemuxer.h"

#include <gtest/gtest.h>

#include <vector>

namespace Halvex {
namespace Server {
namespace {

int PidOf(const unsigned char* packet) {
  return ((packet[1] & 0x1f) << 8) | packet[2];
}

std::vector<unsigned char> TsPacket(int pid, unsigned char fill) {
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
  pending.insert(pending.end(), {0x47, 0x01});  // the start of the next
  std::vector<unsigned char> pat, pmt, out;
  TsRemuxer::SplitTables(pending, pat, pmt, out);
  ASSERT_EQ(out.size(), 2u * 188);
  EXPECT_EQ(PidOf(out.data()), 0x100);
  EXPECT_EQ(PidOf(out.data() + 188), 0x101);
  EXPECT_EQ(pat, TsPacket(0, 5)) << "the latest PAT";
  EXPECT_EQ(pmt, TsPacket(0x1000, 2));
  EXPECT_EQ(pending, (std::vector<unsigned char>{0x47, 0x01}));
}

AVCodecParameters* Parameters(AVMediaType type, AVCodecID codec) {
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
  packet->pts = packet->dts = ts;
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  const int result = muxer.Mux(packet, index, out);
  av_packet_free(&packet);
  return result;
}

TEST(TsRemuxer, EachAccessUnitComesOutWholeAndAloneWithTheTablesApart) {
  AVCodecParameters* video = Parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  AVCodecParameters* audio = Parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  std::string error;
  auto muxer = TsRemuxer::Open({video, audio}, error);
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
  ASSERT_EQ(muxer->Header().size(), 376u);
  EXPECT_EQ(PidOf(muxer->Header().data()), 0);
  EXPECT_EQ(PidOf(muxer->Header().data() + 188), 0x1000);

  // A timestamp going backwards is refused and leaves no bytes.
  std::vector<unsigned char> out;
  EXPECT_LT(MuxOne(*muxer, 0, frame, 1000, false, out), 0);
  EXPECT_TRUE(out.empty());

  // A short audio frame waits for the next one, or for the flush.
  const std::vector<unsigned char> shortFrame(adts.begin(), adts.begin() + 20);
  ASSERT_EQ(MuxOne(*muxer, 1, shortFrame, 200000, false, out), 0);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(muxer->Flush(out), 0);
  EXPECT_EQ(out.size(), 188u);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
