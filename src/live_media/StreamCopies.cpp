#include <cstring>
#include <new>

#include "Halvex/LiveMediaService.h"

namespace Halvex {

Stream* LiveMediaService::CloneStream(Stream* packet) const {
  const uint32_t size = PacketSize(packet);
  unsigned char* copy = new (std::nothrow) unsigned char[size];
  if (copy == nullptr) return nullptr;
  if (size != 0) std::memcpy(copy, packet, size);
  return reinterpret_cast<Stream*>(copy);
}

void LiveMediaService::ClearStream(Stream* packet) const {
  delete[] reinterpret_cast<unsigned char*>(packet);
}

void LiveMediaService::ClearStreamList(StreamList& list) const {
  if (list.empty()) return;
  for (Stream* packet : list) ClearStream(packet);
  list.clear();
}

}  // namespace Halvex
