// TestClips: short media clips the server's unit tests make once with the
// ffmpeg command, in the test's work folder.

#ifndef HALVEX_TESTS_TOOLS_SERVER_TEST_CLIPS_H_
#define HALVEX_TESTS_TOOLS_SERVER_TEST_CLIPS_H_

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Halvex {
namespace Server {

// The bytes of `file` made by `ffmpeg -v error -y ARGUMENTS FILE`; empty
// when ffmpeg is missing or fails (no libx264, say).
inline std::vector<unsigned char> MakeClip(const std::string& file,
                                           const std::string& arguments) {
  const std::string path = std::string(HALVEX_SERVER_TEST_WORK) + "/" + file;
  const std::string command = "mkdir -p '" HALVEX_SERVER_TEST_WORK "' && ffmpeg -v error -y " +
                              arguments + " '" + path + "' 2>/dev/null";
  std::vector<unsigned char> bytes;
  if (std::system(command.c_str()) != 0) return bytes;
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return bytes;
}

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TESTS_TOOLS_SERVER_TEST_CLIPS_H_
