/*
 * Hands out stream copies as raw pointers and frees them, singly or by list, through one deleter.
 */
#include "Halvex/LiveMediaService.h"

namespace Halvex {

Stream* LiveMediaService::CloneStream(Stream* packet) const {
  return CopyStream(packet).release();
}

void LiveMediaService::ClearStream(Stream* packet) const {
  StreamCopyDeleter()(packet);
}

void LiveMediaService::ClearStreamList(StreamList& list) const {
  if (list.empty()) return;
  for (Stream* packet : list) ClearStream(packet);
  // The nodes still hold the freed pointers until here.
  list.clear();
}

}  // namespace Halvex
