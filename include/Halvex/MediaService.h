// MediaService: the base class of the platform's media services, with the
// result codes and the media description records.
//
// A MediaService holds a platform-wide media id from construction to
// destruction and answers the two stream commands with Ok by default.
// Services are not copyable: a copy would give the same media id back twice.
//
// Thread-safety: GetMediaId, StartStream and StopStream may be called from
// any thread. The description records are plain values.

#ifndef HALVEX_MEDIA_SERVICE_H_
#define HALVEX_MEDIA_SERVICE_H_

#include <cstdint>

#include "Halvex/Export.h"
#include "Halvex/Service.h"

namespace Halvex {

// Result codes of the service operations, returned as a plain int.
enum MediaResult : int32_t {
  Ok = 0,
  Failed = 1,         // the worker thread did not start, or events failed
  OutOfMemory = 102,  // a record, packet copy or list node allocation failed
  InvalidArgument = 104,  // no packet, an unknown kind, or a malformed header
  QueueFull = 105,        // the stream already has its limit of waiting copies
  NotRunning = 109,       // the worker thread is not running
  StreamNotFound = 121,   // no video stream with this id
  NoData = 128,           // the result list is empty
};

class HALVEX_LIVE_MEDIA_EXPORT MediaService : public Service {
 public:
  // The argument of the stream commands; the base class never looks inside.
  struct Command {};

  // Gives the media id back.
  ~MediaService() override;
  MediaService(const MediaService&) = delete;
  MediaService& operator=(const MediaService&) = delete;

  // The id this service holds; 0 only during destruction.
  uint64_t GetMediaId() const;

  // Default stream command handlers: do nothing and return Ok.
  virtual int StartStream(Command* command);
  virtual int StopStream(Command* command);

 protected:
  // Allocates the media id.
  MediaService();

 private:
  uint64_t mediaId;
};

// Media description records. The module only copies them; each exports its
// member-wise copy assignment.

struct HALVEX_LIVE_MEDIA_EXPORT VideoDesc {
  uint32_t codec;
  uint32_t width;
  uint32_t height;
  uint32_t frameRateNumerator;
  uint32_t frameRateDenominator;
  uint32_t bitRate;
  uint32_t flags;

  VideoDesc& operator=(const VideoDesc& other);
};

struct HALVEX_LIVE_MEDIA_EXPORT VideoRawDesc {
  uint32_t pixelFormat;
  uint32_t width;
  uint32_t height;
  uint32_t strides[4];
  uint32_t frameRate;
  uint16_t bitDepth;

  VideoRawDesc& operator=(const VideoRawDesc& other);
};

struct HALVEX_LIVE_MEDIA_EXPORT VideoEncDesc {
  uint32_t codec;
  uint32_t profile;
  uint32_t level;
  uint32_t width;
  uint32_t height;
  uint32_t frameRateNumerator;
  uint32_t frameRateDenominator;
  uint32_t bitRate;
  uint32_t maxBitRate;
  uint32_t keyFrameInterval;
  uint32_t bFrames;
  uint32_t flags;

  VideoEncDesc& operator=(const VideoEncDesc& other);
};

struct HALVEX_LIVE_MEDIA_EXPORT AudioDesc {
  AudioDesc& operator=(const AudioDesc& other);
};

struct HALVEX_LIVE_MEDIA_EXPORT AudioRawDesc {
  uint32_t sampleRate;
  uint16_t channels;
  uint16_t bitsPerSample;

  AudioRawDesc& operator=(const AudioRawDesc& other);
};

struct HALVEX_LIVE_MEDIA_EXPORT AudioEncDesc {
  uint32_t codec;
  uint32_t sampleRate;
  uint32_t channels;
  uint32_t bitRate;

  AudioEncDesc& operator=(const AudioEncDesc& other);
};

}  // namespace Halvex

#endif  // HALVEX_MEDIA_SERVICE_H_
