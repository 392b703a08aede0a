// AdminToken: the secret that guards the control API, and the check of a
// request's "Authorization: Bearer TOKEN" against it.
//
// The token comes from exactly one place: --admin-token TOKEN (which
// every user of the machine sees in `ps`), --admin-token-file PATH (its
// first line), or the environment variable LIVEMEDIA_ADMIN_TOKEN. It is
// MinLength to MaxLength visible ASCII characters; anything else is bad
// usage, so a weak or mistyped token never guards the API silently.
//
// The comparison takes a time that depends on the presented token's
// length only, never on how much of it matches. The token is never
// logged, and no error message quotes it.
//
// Thread-safety: Load is a plain function; an AdminToken is immutable.

#ifndef HALVEX_TOOLS_SERVER_ADMIN_TOKEN_H_
#define HALVEX_TOOLS_SERVER_ADMIN_TOKEN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Halvex {
namespace Server {

class AdminToken {
 public:
  static constexpr size_t MinLength = 16;
  static constexpr size_t MaxLength = 512;
  static constexpr const char* EnvironmentVariable = "LIVEMEDIA_ADMIN_TOKEN";

  // The token from the option's value, the file's path (each empty when
  // not given) or `environment` (the variable's value, or null). Nothing
  // with `error` empty when none is given (the API is off); nothing with a
  // one-line `error` when more than one is, or the token is unusable.
  static std::optional<AdminToken> Load(const std::string& option,
                                        const std::string& file,
                                        const char* environment,
                                        std::string& error);

  // Whether an Authorization header's value carries this token as a
  // Bearer credential.
  bool Accepts(std::string_view authorization) const;

 private:
  explicit AdminToken(std::string token) : token_(std::move(token)) {}
  std::string token_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_ADMIN_TOKEN_H_
