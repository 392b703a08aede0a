/*
 * Compares SimpleFrameToAnnexB with FFmpeg's h264_mp4toannexb filter on the same length-prefixed
 * H.264 frames. Helpers build the frames from synthetic units and open filters on a hand-made
 * configuration record. For each length size, one filter sees every frame and supplies the
 * expected bytes, while a second sees only the frames the function declined. The filters keep
 * state between frames, so the order of the table is part of the test.
 */
#include "AnnexB.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FfmpegSupport.h"

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;

// A unit of `type` with a body of `size` bytes, after its length.
Bytes Unit(int type, size_t size, int lengthBytes) {
  Bytes unit;
  // Counts the header byte too: a body of 90 gives 91, written big-endian as 00 00 00 5b with four
  // length bytes. With one length byte the body must stay below 255.
  const size_t length = size + 1;
  for (int i = lengthBytes - 1; i >= 0; --i)
    unit.push_back(static_cast<unsigned char>(length >> (8 * i)));
  // The type sits in the low five bits, so type 5 gives 0x65 and type 1 gives 0x61.
  unit.push_back(static_cast<unsigned char>(0x60 | type));
  // Values run from 0x80 to 0xe0, so a body never contains zeros that could look like a start
  // code.
  for (size_t i = 0; i < size; ++i)
    unit.push_back(static_cast<unsigned char>(0x80 + i % 97));
  return unit;
}

Bytes Frame(std::initializer_list<Bytes> units) {
  Bytes frame;
  for (const Bytes& unit : units)
    frame.insert(frame.end(), unit.begin(), unit.end());
  return frame;
}

struct FilterFree {
  // av_bsf_free wants the pointer's address and nulls it; here that is just the local parameter.
  void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
using Filter = std::unique_ptr<AVBSFContext, FilterFree>;

// FFmpeg's filter on a stream with these parameter sets.
Filter OpenFilter(int lengthBytes) {
  const Bytes sps{0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8};
  const Bytes pps{0x68, 0xce, 0x3c, 0x80};
  // An avcC record: version, the three profile and level bytes repeated from the SPS, the length
  // size minus one in the low two bits (4 gives 0xff, 1 gives 0xfc), then one SPS with a 16-bit
  // size.
  Bytes record{1,
               0x42,
               0xc0,
               0x1e,
               static_cast<unsigned char>(0xfc | (lengthBytes - 1)),
               0xe1,
               0,
               static_cast<unsigned char>(sps.size())};
  record.insert(record.end(), sps.begin(), sps.end());
  record.insert(record.end(), {1, 0, static_cast<unsigned char>(pps.size())});
  record.insert(record.end(), pps.begin(), pps.end());
  AVBSFContext* filter = nullptr;
  if (av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &filter) < 0)
    return nullptr;
  // Owned from here on, so a failed init below still frees the filter.
  Filter owned(filter);
  filter->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
  filter->par_in->codec_id = AV_CODEC_ID_H264;
  // Must come from FFmpeg's allocator, because freeing the filter frees it too; the zeroed padding
  // is for readers that run past the end.
  filter->par_in->extradata = static_cast<uint8_t*>(
      av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(record.begin(), record.end(), filter->par_in->extradata);
  filter->par_in->extradata_size = static_cast<int>(record.size());
  if (av_bsf_init(filter) < 0) return nullptr;
  return owned;
}

// The filter's bytes for `frame`; false if it refused it.
bool Filtered(AVBSFContext* filter, const Bytes& frame, Bytes& out) {
  AVPacket* packet = av_packet_alloc();
  av_new_packet(packet, static_cast<int>(frame.size()));
  std::copy(frame.begin(), frame.end(), packet->data);
  // Sending moves the data out of the packet, which then receives the result.
  bool ok = av_bsf_send_packet(filter, packet) >= 0 &&
            av_bsf_receive_packet(filter, packet) >= 0;
  // On refusal out stays as it was, so two refused frames both leave empty buffers that compare
  // equal.
  if (ok) out.assign(packet->data, packet->data + packet->size);
  av_packet_free(&packet);
  return ok;
}

// The ingest filters only the frames SimpleFrameToAnnexB declines: each
// frame's bytes must be those of a filter that saw every frame, through a
// group's parameter sets, in-band ones, and frames it must refuse.
TEST(AnnexB, WhatItTakesComesOutAsTheFilterWouldHaveMadeIt) {
  for (int lengthBytes : {4, 2, 1}) {
    SCOPED_TRACE(lengthBytes);
    const int n = lengthBytes;
    const struct {
      const char* what;
      Bytes frame;
      bool taken;
    } frames[] = {
        {"a key frame", Frame({Unit(5, 90, n)}), false},
        {"a slice", Frame({Unit(1, 120, n)}), true},
        {"SEI and two slices",
         Frame({Unit(6, 8, n), Unit(1, 60, n), Unit(1, 70, n)}), true},
        {"a delimiter and a slice", Frame({Unit(9, 1, n), Unit(1, 50, n)}),
         true},
        {"a key frame with its parameter sets",
         Frame({Unit(7, 9, n), Unit(8, 3, n), Unit(5, 80, n)}), false},
        {"a slice again", Frame({Unit(1, 40, n)}), true},
        {"a length past the end",
         [&] {
           // The prefix still promises 41 bytes, but only 36 remain.
           Bytes cut = Frame({Unit(1, 40, n)});
           cut.resize(cut.size() - 5);
           return cut;
         }(),
         false},
        {"a key frame after the refusal", Frame({Unit(5, 30, n)}), false},
        {"a slice after it", Frame({Unit(1, 20, n)}), true},
        {"an empty unit", Frame({Unit(1, 20, n), Bytes(n, 0)}), false},
    };
    Filter all = OpenFilter(lengthBytes);
    Filter declined = OpenFilter(lengthBytes);
    ASSERT_TRUE(all && declined);
    for (const auto& f : frames) {
      SCOPED_TRACE(f.what);
      Bytes expected;
      const bool filtered = Filtered(all.get(), f.frame, expected);
      Bytes out;
      // Asks for 16 bytes of padding, which the checks below expect as zeros after the converted
      // frame.
      const bool taken = SimpleFrameToAnnexB(f.frame.data(), f.frame.size(),
                                             lengthBytes, 16, out);
      EXPECT_EQ(taken, f.taken);
      if (taken) {
        ASSERT_TRUE(filtered);
        ASSERT_EQ(out.size(), expected.size() + 16);
        EXPECT_EQ(Bytes(out.begin(), out.end() - 16), expected);
        EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0));
      } else {
        // This filter has missed every frame taken so far, yet must give the same verdict and
        // bytes as the one that saw them all; otherwise skipping frames would change later output.
        Bytes got;
        EXPECT_EQ(Filtered(declined.get(), f.frame, got), filtered);
        EXPECT_EQ(got, expected);
      }
    }
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
