// Export: symbol visibility for Halvex-Platform-LiveMediaService.
//
// The module is built with hidden visibility; only declarations marked
// HALVEX_LIVE_MEDIA_EXPORT are part of its ABI.

#ifndef HALVEX_EXPORT_H_
#define HALVEX_EXPORT_H_

#if defined(_WIN32)
#if defined(HALVEX_LIVE_MEDIA_BUILDING)
#define HALVEX_LIVE_MEDIA_EXPORT __declspec(dllexport)
#else
#define HALVEX_LIVE_MEDIA_EXPORT __declspec(dllimport)
#endif
#else
#define HALVEX_LIVE_MEDIA_EXPORT __attribute__((visibility("default")))
#endif

// Members of an exported class that are not part of the ABI.
#if defined(_WIN32)
#define HALVEX_LIVE_MEDIA_HIDDEN
#else
#define HALVEX_LIVE_MEDIA_HIDDEN __attribute__((visibility("hidden")))
#endif

#endif  // HALVEX_EXPORT_H_
