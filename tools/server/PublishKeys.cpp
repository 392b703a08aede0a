/*
 * Decides whether a key may publish a name by comparing SHA-256 digests in two tables, one fixed
 * from the options and one read from a file. ParseOption and ParseLines fill them through Add,
 * which checks and counts the entries. Accepts takes a reference to the file's table under the
 * mutex and searches it unlocked; Reload builds a new table and then swaps the pointer, so a
 * running search keeps the old one alive. BearerCredential and ReachOf use no table: one extracts
 * a credential from a header value, the other classifies an address.
 */
#include "PublishKeys.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Routes.h"

namespace Halvex {
namespace Server {
namespace {

PublishKeys::Digest DigestOf(std::string_view key) {
  PublishKeys::Digest digest{};
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(),
             nullptr);
  return digest;
}

bool Visible(std::string_view text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The table changes only after all tests pass. A name given again gets one more digest in its
// list, and a repeated pair is stored and counted twice.
bool Add(std::string_view name, std::string_view key, PublishKeys::Table& table,
         std::string& error) {
  if (name != PublishKeys::AnyName && !IsValidStreamName(name)) {
    error = "the name '" + std::string(name) + "' is not a stream name (1 to " +
            std::to_string(MaxStreamNameLength) + " of A-Z a-z 0-9 _ -) nor *";
    return false;
  }
  if (key.size() < PublishKeys::MinKeyLength ||
      key.size() > PublishKeys::MaxKeyLength || !Visible(key)) {
    error = "the key of '" + std::string(name) + "' must be " +
            std::to_string(PublishKeys::MinKeyLength) + " to " +
            std::to_string(PublishKeys::MaxKeyLength) +
            " visible ASCII characters, without spaces";
    return false;
  }
  // The count is the table's own, so the options and the file may each bring up to MaxEntries.
  if (table.entries >= PublishKeys::MaxEntries) {
    error = "more than " + std::to_string(PublishKeys::MaxEntries) + " keys";
    return false;
  }
  if (name == PublishKeys::AnyName) {
    table.anyName.push_back(DigestOf(key));
  } else {
    table.byName[std::string(name)].push_back(DigestOf(key));
  }
  ++table.entries;
  return true;
}

// '\r' counts as a blank so that files with CRLF line ends parse.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next field of `line` (split at blanks), removed from it.
std::string_view NextField(std::string_view& line) {
  // From "  cam abc", start is 2 and end is 5: the field is "cam" and line keeps " abc". When only
  // blanks are left the field is empty, which ParseLines takes as the end of the line.
  size_t start = 0;
  while (start < line.size() && IsSpace(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsSpace(line[end])) ++end;
  const std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

// Each candidate is compared whether an earlier one matched or not.
bool AnyMatches(const std::vector<PublishKeys::Digest>& candidates,
                const PublishKeys::Digest& presented) {
  int matches = 0;
  for (const PublishKeys::Digest& candidate : candidates) {
    matches |= CRYPTO_memcmp(candidate.data(), presented.data(),
                             presented.size()) == 0;
  }
  return matches != 0;
}

bool TableAccepts(const PublishKeys::Table& table, std::string_view name,
                  const PublishKeys::Digest& presented) {
  // The |= below does not short-circuit, so a match in anyName does not skip the name's own keys.
  bool accepted = AnyMatches(table.anyName, presented);
  const auto found = table.byName.find(std::string(name));
  if (found != table.byName.end())
    accepted |= AnyMatches(found->second, presented);
  return accepted;
}

}  // namespace

// Lines before the bad one are already in table when this returns false, so the caller must drop
// the table, as Load and Reload do.
bool PublishKeys::ParseLines(std::string_view text, const std::string& where,
                             Table& table, std::string& error) {
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives npos, and npos + 1 wraps to 0: nothing would be removed
    // and the loop would never end. Hence the separate case.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The comment is cut before the fields are split, so a key in the file cannot contain '#',
    // while one from an option can.
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    const std::string_view name = NextField(line);
    if (name.empty()) continue;
    // A line with only a name gives an empty key, which Add refuses for its length.
    const std::string_view key = NextField(line);
    if (!NextField(line).empty()) {
      error = where + " line " + std::to_string(number) +
              ": more than NAME and KEY";
      return false;
    }
    if (!Add(name, key, table, error)) {
      error = where + " line " + std::to_string(number) + ": " + error;
      return false;
    }
  }
  return true;
}

bool PublishKeys::ParseOption(std::string_view option, Table& table,
                              std::string& error) {
  // The first '=' splits, so a key may contain more of them: "cam=abc=defg" gives the name "cam"
  // and the key "abc=defg".
  const size_t equals = option.find('=');
  if (equals == std::string_view::npos) {
    error = "--publish-key takes NAME=KEY";
    return false;
  }
  if (!Add(option.substr(0, equals), option.substr(equals + 1), table, error)) {
    error = "--publish-key: " + error;
    return false;
  }
  return true;
}

bool PublishKeys::ReadFile(const std::string& file, Table& table,
                           std::string& error) {
  const std::string where = "--publish-keys '" + file + "'";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = where + ": cannot read the file";
    return false;
  }
  std::string text;
  // One byte more than allowed is asked for: filling the buffer proves the file too large without
  // reading the rest, while a file of exactly MaxFileBytes still passes.
  text.resize(MaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > MaxFileBytes) {
    error = where + ": larger than " + std::to_string(MaxFileBytes) + " bytes";
    return false;
  }
  return ParseLines(text, where, table, error);
}

PublishKeys::PublishKeys(Table fixed, std::string file)
    : fixed_(std::move(fixed)), file_(std::move(file)) {}

std::unique_ptr<PublishKeys> PublishKeys::Load(
    const std::vector<std::string>& options, const std::string& file,
    std::string& error) {
  error.clear();
  if (options.empty() && file.empty()) return nullptr;
  Table fixed;
  for (const std::string& option : options) {
    if (!ParseOption(option, fixed, error)) return nullptr;
  }
  auto fromFile = std::make_shared<Table>();
  if (!file.empty() && !ReadFile(file, *fromFile, error)) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PublishKeys> keys(new PublishKeys(std::move(fixed), file));
  keys->fromFile_ = std::move(fromFile);
  return keys;
}

bool PublishKeys::Accepts(std::string_view name, std::string_view key) const {
  // A key no table may hold is refused without a digest: this bounds the
  // work a stranger can ask for.
  if (key.size() < MinKeyLength || key.size() > MaxKeyLength) return false;
  // This copy keeps the table alive if Reload replaces it meanwhile, and the lock is held for the
  // copy alone, not for the digest or the search.
  std::shared_ptr<const Table> fromFile;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    fromFile = fromFile_;
  }
  const Digest presented = DigestOf(key);
  const bool fixed = TableAccepts(fixed_, name, presented);
  // Both results are computed before they are joined, so a match in fixed_ does not skip the
  // file's table.
  const bool file = fromFile && TableAccepts(*fromFile, name, presented);
  return fixed || file;
}

bool PublishKeys::Reload(std::string& error, size_t& keys) {
  if (file_.empty()) {
    error = "no --publish-keys file to reload";
    return false;
  }
  // Read into a separate table without the lock: a bad file returns before fromFile_ is touched,
  // and Accepts does not wait for the disk.
  auto table = std::make_shared<Table>();
  if (!ReadFile(file_, *table, error)) return false;
  // Counted before the move below, which leaves table null.
  keys = table->entries + fixed_.entries;
  std::lock_guard<std::mutex> hold(mutex_);
  fromFile_ = std::move(table);
  return true;
}

std::string_view BearerCredential(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() <= scheme.size()) return {};
  // Only the given value is lowered, as scheme is lowercase already. "BEARER abc" gives "abc"; a
  // tab instead of the space gives an empty result.
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) !=
        scheme[i])
      return {};
  }
  // The result is a view into authorization and must not outlive its text; if only spaces follow
  // the scheme, it ends up empty.
  std::string_view credential = authorization.substr(scheme.size());
  while (!credential.empty() && credential.front() == ' ')
    credential.remove_prefix(1);
  while (!credential.empty() && credential.back() == ' ')
    credential.remove_suffix(1);
  return credential;
}

AddressReach ReachOf(const std::string& address) {
  unsigned char bytes[16];
  // inet_pton looks up no names, so a host name fails both attempts and is NotAnAddress. It writes
  // the bytes in network order, so bytes[0] is the first number of the dotted form.
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    return bytes[0] == 127 ? AddressReach::Loopback : AddressReach::Public;
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1)
    return AddressReach::NotAnAddress;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0,    0,
                                           0, 0, 0, 0, 0xff, 0xff};
  // A mapped address carries its IPv4 part in the last four bytes, so bytes[12] is that part's
  // first number. The all-zero address, which listens on every interface, matches neither pattern
  // and is Public.
  const bool local = std::memcmp(bytes, loopback, 16) == 0 ||
                     (std::memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127);
  return local ? AddressReach::Loopback : AddressReach::Public;
}

}  // namespace Server
}  // namespace Halvex
