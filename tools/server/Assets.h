// Assets: the files the server serves under /assets/ and as its pages,
// built into the program from the fixed list in CMakeLists.txt. No request
// ever reads the file system.
//
// Thread-safety: immutable data.

#ifndef HALVEX_TOOLS_SERVER_ASSETS_H_
#define HALVEX_TOOLS_SERVER_ASSETS_H_

#include <cstddef>
#include <string_view>

namespace Halvex {
namespace Server {

struct Asset {
  const char* name;  // the file's name, without folders
  const unsigned char* data;
  size_t size;
};

// The built-in file called `name`, or null.
const Asset* FindAsset(std::string_view name);

// The Content-Type for a file name, by its extension.
const char* ContentTypeFor(std::string_view name);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_ASSETS_H_
