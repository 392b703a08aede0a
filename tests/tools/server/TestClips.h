// TestClips: media files the unit tests make with the ffmpeg command, in
// the tests' work folder.

#ifndef HALVEX_TESTS_TOOLS_SERVER_TEST_CLIPS_H_
#define HALVEX_TESTS_TOOLS_SERVER_TEST_CLIPS_H_

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Halvex {
namespace Server {
namespace testing {

inline std::string WorkPath(const std::string& name) {
  return std::string(HALVEX_SERVER_TEST_WORK) + "/" + name;
}

// The bytes of WorkPath(`name`) as `ffmpeg -v error -y ARGUMENTS FILE` made
// it; empty if ffmpeg (or the encoder it needs) is missing.
inline std::vector<unsigned char> MakeClip(const std::string& name,
                                           const std::string& arguments) {
  const std::string path = WorkPath(name);
  const std::string command = "mkdir -p '" HALVEX_SERVER_TEST_WORK
                              "' && ffmpeg -v error -y " +
                              arguments + " '" + path + "' 2>/dev/null";
  std::vector<unsigned char> bytes;
  if (std::system(command.c_str()) != 0) return bytes;
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  return bytes;
}

// What `command` wrote to standard output (add 2>&1 for its errors too);
// `status` gets its exit status.
inline std::string CommandOutput(const std::string& command,
                                 int* status = nullptr) {
  std::string said;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return said;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) said += line;
  const int result = pclose(pipe);
  if (status != nullptr) *status = result;
  return said;
}

}  // namespace testing
}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TESTS_TOOLS_SERVER_TEST_CLIPS_H_
