// RecordFolder: the recording directory, opened once, and the files made
// below it: DIR/NAME/YYYYmmdd-HHMMSS.ts (UTC), reached with openat from
// DIR's descriptor by the stream's checked name only. A NAME that is a
// symbolic link, or a file that exists already, is never followed or
// overwritten (O_NOFOLLOW, O_EXCL); two files of a stream opened within
// the same second get "-2", "-3", ... before ".ts".
//
// Thread-safety: Open once, before any other call; after it, CreateFile
// and WriteAll may be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_RECORD_FOLDER_H_
#define HALVEX_TOOLS_SERVER_RECORD_FOLDER_H_

#include <cstddef>
#include <string>

namespace Halvex {
namespace Server {

class RecordFolder {
 public:
  RecordFolder() = default;
  ~RecordFolder();
  RecordFolder(const RecordFolder&) = delete;
  RecordFolder& operator=(const RecordFolder&) = delete;

  // Opens `path` and proves that a file can be made in it (permission bits
  // do not tell: root, a read-only mount). False with the reason in
  // `error`, which names the option.
  bool Open(const std::string& path, std::string& error);

  // Makes the next file of `name`, creating NAME's folder if need be. The
  // descriptor (the caller closes it), or -1 with errno set. `where` gets
  // the file's path, or its folder's when that failed, for log lines.
  int CreateFile(const std::string& name, std::string& where) const;

  // Writes all of it; false with errno set on an error.
  static bool WriteAll(int fd, const unsigned char* data, size_t size);

 private:
  std::string path_;
  int directory_ = -1;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RECORD_FOLDER_H_
