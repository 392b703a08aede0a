/*
 * Reads a secret from one of three sources and uses it to make and check HMAC-SHA256 tokens over a
 * name and an expiry. LoadSecret picks the source and checks the value, with limits and wording
 * passed in; PlaySecret::Load calls it with those of the play secret. Check and Sign both go
 * through MacOf, so a token from Sign matches in Check when the secret, the name and the expires
 * text are the same.
 */
#include "PlaySecret.h"

#include <array>
#include <fstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Routes.h"

namespace Halvex {
namespace Server {
namespace {

bool Visible(std::string_view text) {
  for (char c : text) {
    // Bytes above 0x7f are refused whether char is signed or not: as negative values they fall
    // below 0x21, otherwise they exceed 0x7e.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

using Mac = std::array<unsigned char, 32>;

Mac MacOf(const std::string& secret, std::string_view name,
          std::string_view expires) {
  // The expiry is signed as text, not as a number: "0100" and "100" mean the same second but need
  // different tokens.
  const std::string message = std::string(name) + ":" + std::string(expires);
  Mac mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       mac.data(), &length);
  return mac;
}

}  // namespace

std::optional<std::string> LoadSecret(const SecretPlaces& places,
                                      const std::string& option,
                                      const std::string& file,
                                      const char* environment,
                                      std::string& error) {
  error.clear();
  // A variable set to nothing counts as not given, just like an empty option or path.
  const bool fromEnvironment = environment != nullptr && *environment != '\0';
  // Each source adds 0 or 1, so an option together with a variable makes 2 and is refused, rather
  // than one silently winning.
  const int given =
      int{!option.empty()} + int{!file.empty()} + int{fromEnvironment};
  if (given == 0) return std::nullopt;
  if (given > 1) {
    error = std::string("give the ") + places.what +
            " one way: " + places.option + ", " + places.fileOption + " or " +
            places.environment;
    return std::nullopt;
  }
  std::string secret;
  std::string where;
  if (!option.empty()) {
    secret = option;
    where = places.option;
  } else if (!file.empty()) {
    where = std::string(places.fileOption) + " '" + file + "'";
    std::ifstream in(file);
    if (!in) {
      error = where + ": cannot read the file";
      return std::nullopt;
    }
    // Only the first line counts. An empty file leaves secret empty, which the length test below
    // refuses whenever minLength is above 0.
    std::getline(in, secret);
    // A file with CRLF line ends leaves a '\r' here, which Visible would refuse.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  } else {
    secret = environment;
    where = places.environment;
  }
  if (secret.size() < places.minLength || secret.size() > places.maxLength ||
      !Visible(secret)) {
    error = where + ": the " + places.noun + " must be " +
            std::to_string(places.minLength) + " to " +
            std::to_string(places.maxLength) +
            " visible ASCII characters, without spaces";
    return std::nullopt;
  }
  return secret;
}

std::optional<PlaySecret> PlaySecret::Load(const std::string& option,
                                           const std::string& file,
                                           const char* environment,
                                           std::string& error) {
  const SecretPlaces places{"play secret",
                            "--play-secret",
                            "--play-secret-file",
                            EnvironmentVariable,
                            "secret",
                            MinLength,
                            MaxLength};
  std::optional<std::string> secret =
      LoadSecret(places, option, file, environment, error);
  if (!secret) return std::nullopt;
  return PlaySecret(std::move(*secret));
}

// The tests run in order: presence, lengths, digits, the MAC, and last the expiry. With expires
// "1000", a matching token is Allowed at now 1000 and Expired at 1001; a well-formed token that
// does not match is Wrong at both times.
PlaySecret::Verdict PlaySecret::Check(std::string_view name,
                                      std::string_view expires,
                                      std::string_view token,
                                      int64_t now) const {
  if (expires.empty() || token.empty()) return Verdict::Missing;
  // The exact token length keeps the reads of token[2 * i + 1] below, up to index 63, within
  // bounds.
  if (expires.size() > MaxExpiresDigits || token.size() != TokenHexDigits) {
    return Verdict::Malformed;
  }
  // 19 digits always fit in 64 unsigned bits; past INT64_MAX is malformed.
  uint64_t until = 0;
  for (char c : expires) {
    if (c < '0' || c > '9') return Verdict::Malformed;
    until = until * 10 + static_cast<uint64_t>(c - '0');
  }
  // Keeps the cast to int64_t at the end from going negative: 9223372036854775808 has 19 digits
  // but is one past INT64_MAX.
  if (until > static_cast<uint64_t>(INT64_MAX)) return Verdict::Malformed;
  Mac presented{};
  for (size_t i = 0; i < presented.size(); ++i) {
    const int high = HexDigitValue(token[2 * i]);
    const int low = HexDigitValue(token[2 * i + 1]);
    if (high < 0 || low < 0) return Verdict::Malformed;
    // Two digits make one byte, the high one first: "a3" gives 10 * 16 + 3 = 163.
    presented[i] = static_cast<unsigned char>(high * 16 + low);
  }
  const Mac expected = MacOf(secret_, name, expires);
  if (CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) != 0) {
    return Verdict::Wrong;
  }
  // Judged only once the token is known to be the server's: a stranger
  // learns nothing from an expiry of a forged one.
  return static_cast<int64_t>(until) < now ? Verdict::Expired
                                           : Verdict::Allowed;
}

std::string PlaySecret::Sign(std::string_view name,
                             std::string_view expires) const {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : MacOf(secret_, name, expires)) {
    // The high four bits come first, as Check reads them: byte 163 is written as 'a' (10), then
    // '3'.
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

const char* PlaySecret::VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::Allowed: return "allowed";
    case Verdict::Missing: return "no signed URL";
    case Verdict::Malformed: return "a malformed expires or token";
    case Verdict::Wrong: return "a wrong token";
    case Verdict::Expired: return "an expired URL";
  }
  // Reached only by a value outside the enum; with no default label above, compilers can warn when
  // a new Verdict lacks a case.
  return "refused";
}

}  // namespace Server
}  // namespace Halvex
