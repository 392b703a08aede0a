// BasesExport: symbol visibility for the Halvex-Bases library.
//
// The library is built with hidden visibility; only what carries
// HALVEX_BASES_EXPORT is part of its ABI.

#ifndef HALVEX_BASES_EXPORT_H_
#define HALVEX_BASES_EXPORT_H_

#if defined(_WIN32)
#if defined(HALVEX_BASES_BUILDING)
#define HALVEX_BASES_EXPORT __declspec(dllexport)
#else
#define HALVEX_BASES_EXPORT __declspec(dllimport)
#endif
#else
#define HALVEX_BASES_EXPORT __attribute__((visibility("default")))
#endif

#endif  // HALVEX_BASES_EXPORT_H_
