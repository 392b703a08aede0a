// Media ids: platform-wide identifiers for living media services.
//
// Thread-safety: both functions may be called from any thread at once.

#ifndef HALVEX_MEDIA_ID_H_
#define HALVEX_MEDIA_ID_H_

#include <cstdint>

#include "Halvex/PlatformCommonExport.h"

namespace Halvex {

// Returns an id that no other living holder has; never 0. Ids are not
// reused within a process, so a stale id never names a newer service.
HALVEX_PLATFORM_COMMON_EXPORT uint64_t CreateMediaId();

// Gives `id` back and sets it to 0. An id of 0 is ignored, so giving back
// twice through the same variable is harmless.
HALVEX_PLATFORM_COMMON_EXPORT void DestroyMediaId(uint64_t& id);

// The number of ids handed out and not yet given back: a diagnostic for
// leak checks.
HALVEX_PLATFORM_COMMON_EXPORT uint64_t LivingMediaIdCount();

}  // namespace Halvex

#endif  // HALVEX_MEDIA_ID_H_
