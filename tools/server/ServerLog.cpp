#include "ServerLog.h"

#include <iostream>

namespace Halvex {
namespace Server {

void Log(const std::string& line) {
  std::cerr << "livemedia-server: " + line + "\n" << std::flush;
}

}  // namespace Server
}  // namespace Halvex
