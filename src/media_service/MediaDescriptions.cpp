#include <cstddef>

#include "Halvex/MediaService.h"

namespace Halvex {

// The records' layouts are part of the platform's ABI: pin the span of their
// member data, from the start of each record to the end of its last member.
static_assert(offsetof(VideoDesc, flags) + sizeof(VideoDesc::flags) == 28,
              "VideoDesc spans 28 bytes");
static_assert(offsetof(VideoRawDesc, bitDepth) +
                      sizeof(VideoRawDesc::bitDepth) ==
                  34,
              "VideoRawDesc spans 34 bytes");
static_assert(offsetof(VideoEncDesc, flags) + sizeof(VideoEncDesc::flags) == 48,
              "VideoEncDesc spans 48 bytes");
static_assert(sizeof(AudioDesc) == 1, "AudioDesc holds no member data");
static_assert(offsetof(AudioRawDesc, bitsPerSample) +
                      sizeof(AudioRawDesc::bitsPerSample) ==
                  8,
              "AudioRawDesc spans 8 bytes");
static_assert(offsetof(AudioEncDesc, bitRate) + sizeof(AudioEncDesc::bitRate) ==
                  16,
              "AudioEncDesc spans 16 bytes");

VideoDesc& VideoDesc::operator=(const VideoDesc&) = default;
VideoRawDesc& VideoRawDesc::operator=(const VideoRawDesc&) = default;
VideoEncDesc& VideoEncDesc::operator=(const VideoEncDesc&) = default;
AudioDesc& AudioDesc::operator=(const AudioDesc&) = default;
AudioRawDesc& AudioRawDesc::operator=(const AudioRawDesc&) = default;
AudioEncDesc& AudioEncDesc::operator=(const AudioEncDesc&) = default;

}  // namespace Halvex
