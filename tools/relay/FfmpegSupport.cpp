/*
 * Keeps the first error FFmpeg logs in one process-wide slot, filled by LogHook on whichever
 * thread logs and emptied by TakeLoggedError, both under logMutex.
 */
#include "FfmpegSupport.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace Halvex {
namespace Relay {
namespace {

std::mutex logMutex;
std::string firstError;  // guarded by logMutex
bool printAll = false;   // set once before any FFmpeg call

void LogHook(void* context, int level, const char* format, va_list args) {
  if (printAll) {
    va_list copy;
    // The default callback consumes its argument list, so it gets a copy and args stays valid for
    // the formatting below.
    va_copy(copy, args);
    av_log_default_callback(context, level, format, copy);
    va_end(copy);
  }
  // FFmpeg's levels rise as severity falls, so warnings and chatter stop here.
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 0;  // no "[context @ address]": the line is for a user
  av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  std::lock_guard<std::mutex> hold(logMutex);
  if (firstError.empty()) firstError = text;
}

}  // namespace

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void InstallLogHook(bool verbose) {
  // Set before the hook is installed, since LogHook reads it without the lock.
  printAll = verbose;
  av_log_set_callback(LogHook);
}

std::string TakeLoggedError() {
  std::lock_guard<std::mutex> hold(logMutex);
  std::string text;
  text.swap(firstError);
  return text;
}

}  // namespace Relay
}  // namespace Halvex
