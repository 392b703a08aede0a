/*
 * Makes recording files below one directory held open as a descriptor. Open must succeed first,
 * since CreateFile resolves the stream's folder against that descriptor and then the file against
 * the folder's. CreateFile hands the new descriptor to its caller, and WriteAll fills it. Failures
 * are passed up through errno, so cleanup steps take care to preserve it.
 */
#include "RecordFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace Halvex {
namespace Server {
namespace {

// Files of one stream opened within one second: "-2" ... up to this.
constexpr int MaxSameSecondFiles = 1000;

// "YYYYmmdd-HHMMSS" of now, in UTC.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, so threads creating files at the same time share no
  // buffer.
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

int OpenFolder(int directory, const std::string& name) {
  return ::openat(directory, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

RecordFolder::~RecordFolder() {
  if (directory_ >= 0) ::close(directory_);
}

bool RecordFolder::Open(const std::string& path, std::string& error) {
  directory_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) {
    error = "--record: cannot open the directory '" + path +
            "': " + std::strerror(errno);
    return false;
  }
  // The process id keeps servers sharing a directory apart, and O_EXCL makes a leftover probe an
  // error instead of reusing it.
  const std::string probe =
      ".livemedia-server-probe-" + std::to_string(::getpid());
  const int fd =
      ::openat(directory_, probe.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "--record: cannot write in '" + path + "': " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlinkat(directory_, probe.c_str(), 0);
  path_ = path;
  return true;
}

int RecordFolder::CreateFile(const std::string& name,
                             std::string& where) const {
  where = path_ + "/" + name;
  int folder = OpenFolder(directory_, name);
  if (folder < 0 && errno == ENOENT) {
    // EEXIST is no failure: another thread may have made the folder since the first attempt, and
    // the second open decides.
    if (::mkdirat(directory_, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return -1;
    }
    folder = OpenFolder(directory_, name);
  }
  if (folder < 0) {
    // ELOOP: NAME is a symbolic link, which is never followed.
    const int openError = errno;
    if (openError == ELOOP || openError == ENOTDIR)
      where += " (not a directory)";
    errno = openError;
    return -1;
  }
  const std::string stamp = UtcStamp();
  std::string file;
  int fd = -1;
  for (int n = 1; n <= MaxSameSecondFiles; ++n) {
    // The first try is STAMP.ts, the next STAMP-2.ts. Only EEXIST moves on to another name; if all
    // are taken, the result is -1 with EEXIST.
    file = stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".ts";
    fd = ::openat(folder, file.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // Saved because close and the string append may change errno before the caller reads it.
  const int openError = errno;
  ::close(folder);
  where += "/" + file;
  errno = openError;
  return fd;
}

bool RecordFolder::WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress becomes an error, since retrying it could loop forever.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    // A short write is continued: if 4 of 10 bytes went out, the next pass writes the remaining 6.
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace Server
}  // namespace Halvex
