/*
 * Looks up built-in files by exact name and picks a Content-Type from a name's ending, both by a
 * linear scan of a fixed table.
 */
#include "Assets.h"

namespace Halvex {
namespace Server {

// Generated from the CMake list of assets.
extern const Asset BuiltInAssets[];
extern const size_t BuiltInAssetCount;

const Asset* FindAsset(std::string_view name) {
  for (size_t i = 0; i < BuiltInAssetCount; ++i) {
    // Compares the whole name, case included. The pointer returned leads into the table itself, so
    // the caller has nothing to free.
    if (name == BuiltInAssets[i].name) return &BuiltInAssets[i];
  }
  return nullptr;
}

const char* ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view extension;
    const char* contentType;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& type : types) {
    // The size test keeps the subtraction from wrapping and sends a bare ".js" to the default.
    // "app.js.map" ends in ".map", so it is JSON.
    if (name.size() > type.extension.size() &&
        name.compare(name.size() - type.extension.size(), type.extension.size(),
                     type.extension) == 0) {
      return type.contentType;
    }
  }
  return "application/octet-stream";
}

}  // namespace Server
}  // namespace Halvex
