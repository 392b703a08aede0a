// PlaySecret: the secret that signs play URLs, and the check of a
// viewer's ?expires=UNIX&token=HEX against it.
//
// A token is the lowercase or uppercase hex of HMAC-SHA256(SECRET,
// "NAME:EXPIRES"), EXPIRES the decimal Unix time as it stands in the URL;
// it is good up to and including that second. A web back end (or
// sign-url.py) makes such URLs without asking the server.
//
// The secret comes from exactly one place: --play-secret SECRET, the first
// line of --play-secret-file PATH, or the environment variable
// LIVEMEDIA_PLAY_SECRET; MinLength to MaxLength visible ASCII characters.
// Tokens are compared in constant time, and neither the secret nor a
// token is ever logged.
//
// Thread-safety: Load is a plain function; a PlaySecret is immutable.

#ifndef HALVEX_TOOLS_SERVER_PLAY_SECRET_H_
#define HALVEX_TOOLS_SERVER_PLAY_SECRET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Halvex {
namespace Server {

// Where one secret may come from, and the words its errors use.
struct SecretPlaces {
  const char* what;         // "admin token"
  const char* option;       // "--admin-token"
  const char* fileOption;   // "--admin-token-file"
  const char* environment;  // the variable's name
  const char* noun;         // "token"
  size_t minLength;
  size_t maxLength;
};

// The secret from the option's value, the file's path (each empty when not
// given) or `environment` (the variable's value, or null): nothing with
// `error` empty when none is given; nothing with a one-line `error` that
// never quotes the secret when more than one is, or it is unusable.
std::optional<std::string> LoadSecret(const SecretPlaces& places,
                                      const std::string& option,
                                      const std::string& file,
                                      const char* environment,
                                      std::string& error);

class PlaySecret {
 public:
  static constexpr size_t MinLength = 16;
  static constexpr size_t MaxLength = 512;
  static constexpr const char* EnvironmentVariable = "LIVEMEDIA_PLAY_SECRET";
  // An expires of more digits is refused before it is read.
  static constexpr size_t MaxExpiresDigits = 19;
  static constexpr size_t TokenHexDigits = 64;

  static std::optional<PlaySecret> Load(const std::string& option,
                                        const std::string& file,
                                        const char* environment,
                                        std::string& error);
  explicit PlaySecret(std::string secret) : secret_(std::move(secret)) {}

  enum class Verdict { Allowed, Missing, Malformed, Wrong, Expired };
  // Whether `expires` and `token` (the query's values, empty when absent)
  // let a viewer play `name` at the Unix time `now`.
  Verdict Check(std::string_view name, std::string_view expires,
                std::string_view token, int64_t now) const;
  // The token for `name` until `expires`, in lowercase hex.
  std::string Sign(std::string_view name, std::string_view expires) const;

  static const char* VerdictText(Verdict verdict);

 private:
  std::string secret_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_PLAY_SECRET_H_
