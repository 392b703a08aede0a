/*
 * Ties a libavformat muxer to an I/O context whose write callback appends to pending_, so the
 * output gathers in memory in the order it is written. Whatever Open made before a failure stays
 * in the members, for the destructor to free.
 */
#include "MemoryMuxer.h"

namespace Halvex {
namespace Server {
namespace {

constexpr int IoBufferSize = 32 * 1024;

}  // namespace

MemoryMuxer::~MemoryMuxer() {
  if (format_ != nullptr) {
    format_->pb = nullptr;
    avformat_free_context(format_);
  }
  if (io_ != nullptr) {
    // libavformat may have replaced the buffer that Open allocated, so the one the context holds
    // now is freed, before the context itself.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int MemoryMuxer::WriteCallback(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<MemoryMuxer*>(opaque);
  self->pending_.insert(self->pending_.end(), data, data + size);
  return size;
}

bool MemoryMuxer::Open(const char* format, std::string& error) {
  if (avformat_alloc_output_context2(&format_, nullptr, format, nullptr) < 0) {
    error = std::string("cannot set up the ") + format + " muxer";
    return false;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferSize));
  if (buffer == nullptr) {
    error = "out of memory";
    return false;
  }
  io_ = avio_alloc_context(buffer, IoBufferSize, 1, this, nullptr,
                           &MemoryMuxer::WriteCallback, nullptr);
  if (io_ == nullptr) {
    av_free(buffer);
    error = "out of memory";
    return false;
  }
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  format_->flags &= ~AVFMT_FLAG_AUTO_BSF;
  return true;
}

}  // namespace Server
}  // namespace Halvex
