/*
 * Holds one media id from a service's construction until its destruction.
 */
#include "Halvex/MediaService.h"

#include "Halvex/MediaId.h"

namespace Halvex {

MediaService::MediaService() : mediaId(CreateMediaId()) {}

MediaService::~MediaService() { DestroyMediaId(mediaId); }

uint64_t MediaService::GetMediaId() const { return mediaId; }

// The command is never read, so null gives Ok too.
int MediaService::StartStream(Command*) { return Ok; }

int MediaService::StopStream(Command*) { return Ok; }

}  // namespace Halvex
