// PerKind: one value for each kind of stream, indexed by StreamKind, so that
// the demo's units need no kind enumeration of their own.
//
// Thread-safety: as the values it holds.

#ifndef HALVEX_TOOLS_DEMO_PER_KIND_H_
#define HALVEX_TOOLS_DEMO_PER_KIND_H_

#include "Halvex/Stream.h"

namespace Halvex {
namespace Demo {

// Both kinds, in the order the demo reports them.
constexpr StreamKind Kinds[] = {VideoKind, AudioKind};

inline const char* KindName(StreamKind kind) {
  return kind == VideoKind ? "video" : "audio";
}

template <typename T>
struct PerKind {
  T video{};
  T audio{};
  T& operator[](StreamKind kind) { return kind == VideoKind ? video : audio; }
  const T& operator[](StreamKind kind) const {
    return kind == VideoKind ? video : audio;
  }
};

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_PER_KIND_H_
