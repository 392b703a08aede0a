// PlatformCommonExport: symbol visibility for Halvex-Platform-Common.

#ifndef HALVEX_PLATFORM_COMMON_EXPORT_H_
#define HALVEX_PLATFORM_COMMON_EXPORT_H_

#if defined(_WIN32)
#if defined(HALVEX_PLATFORM_COMMON_BUILDING)
// Define HALVEX_PLATFORM_COMMON_BUILDING only while compiling the library itself; without it, its
// own definitions would be marked as imports.
#define HALVEX_PLATFORM_COMMON_EXPORT __declspec(dllexport)
#else
#define HALVEX_PLATFORM_COMMON_EXPORT __declspec(dllimport)
#endif
#else
// Keeps marked symbols exported even under -fvisibility=hidden.
#define HALVEX_PLATFORM_COMMON_EXPORT __attribute__((visibility("default")))
#endif

#endif  // HALVEX_PLATFORM_COMMON_EXPORT_H_
