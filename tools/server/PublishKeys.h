// PublishKeys: which key may publish which name.
//
// The table comes from --publish-key NAME=KEY (repeatable) and from
// --publish-keys FILE, one "NAME KEY" a line, '#' starting a comment and
// "*" as NAME for a key that may publish any name. A name may have several
// keys (to rotate one without a gap). Reload() reads the file again
// (SIGHUP): a file that no longer parses keeps the table as it was, and
// says why; publishers already live are never asked again.
//
// Only a digest of each key is kept, and a presented key is compared with
// every candidate's digest in constant time, so neither the time nor a
// core dump tells a key. No error message or log line quotes a key.
//
// Thread-safety: Accepts and Reload may be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_PUBLISH_KEYS_H_
#define HALVEX_TOOLS_SERVER_PUBLISH_KEYS_H_

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Halvex {
namespace Server {

class PublishKeys {
 public:
  static constexpr size_t MinKeyLength = 8;
  static constexpr size_t MaxKeyLength = 512;
  static constexpr size_t MaxFileBytes = 4 * 1024 * 1024;
  static constexpr size_t MaxEntries = 100000;
  static constexpr const char* AnyName = "*";

  using Digest = std::array<unsigned char, 32>;
  struct Table {
    std::unordered_map<std::string, std::vector<Digest>> byName;
    std::vector<Digest> anyName;
    size_t entries = 0;
  };

  // Adds "NAME KEY" lines of `text` to `table`; false with a one-line
  // `error` (naming `where` and the line) at the first bad line.
  static bool ParseLines(std::string_view text, const std::string& where,
                         Table& table, std::string& error);
  // Adds one --publish-key NAME=KEY to `table`; false with `error`.
  static bool ParseOption(std::string_view option, Table& table,
                          std::string& error);

  // The keys of `options` and `file` (empty: none). Null with `error` set
  // if any is bad; null with `error` empty if none is given.
  static std::unique_ptr<PublishKeys> Load(
      const std::vector<std::string>& options, const std::string& file,
      std::string& error);

  // Whether `key` may publish `name`.
  bool Accepts(std::string_view name, std::string_view key) const;

  // Reads the file again. False with `error` (the table is unchanged) if
  // it no longer parses, or there is no file; true once the new table is
  // in use, with how many keys it holds.
  bool Reload(std::string& error, size_t& keys);

 private:
  PublishKeys(Table fixed, std::string file);
  static bool ReadFile(const std::string& file, Table& table,
                       std::string& error);

  const Table fixed_;  // from the command line
  const std::string file_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Table> fromFile_;  // guarded by mutex_
};

// The credential of an "Authorization: Bearer CREDENTIAL" value; empty
// for any other scheme or none.
std::string_view BearerCredential(std::string_view authorization);

// Whether an IP address (as --http takes it) reaches this machine only:
// 127.0.0.0/8, ::1 and 127/8 mapped into IPv6. The secure default refuses
// to start a listener on any other address without keys (--open-publish).
// Something that is no IP address at all is neither: the listener refuses
// it.
enum class AddressReach { Loopback, Public, NotAnAddress };
AddressReach ReachOf(const std::string& address);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PUBLISH_KEYS_H_
