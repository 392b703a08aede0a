/*
 * Loads the admin token through LoadSecret and checks Authorization values against it. Accepts
 * first strips the scheme and the spaces around the credential, then compares what is left with
 * the stored token.
 */
#include "AdminToken.h"

#include "PlaySecret.h"

namespace Halvex {
namespace Server {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<AdminToken> AdminToken::Load(const std::string& option,
                                           const std::string& file,
                                           const char* environment,
                                           std::string& error) {
  const SecretPlaces places{"admin token",
                            "--admin-token",
                            "--admin-token-file",
                            EnvironmentVariable,
                            "token",
                            MinLength,
                            MaxLength};
  std::optional<std::string> token =
      LoadSecret(places, option, file, environment, error);
  // `error` stays as LoadSecret left it, which is how the caller tells "not given" from
  // "unusable".
  if (!token) return std::nullopt;
  return AdminToken(std::move(*token));
}

bool AdminToken::Accepts(std::string_view authorization) const {
  constexpr std::string_view scheme = "bearer";
  // A bare "Bearer" is 6 characters and stops here, so front() below has a character to read.
  if (authorization.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (Lower(authorization[i]) != scheme[i]) return false;
  }
  std::string_view presented = authorization.substr(scheme.size());
  if (presented.front() != ' ') return false;
  while (!presented.empty() && presented.front() == ' ')
    presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ')
    presented.remove_prefix(0), presented.remove_suffix(1);
  // Every byte of the presented token is compared, against the secret's
  // bytes in turn, whatever matched before: the time tells its length,
  // which the caller knows, and nothing of the secret.
  volatile unsigned char difference = presented.size() == token_.size() ? 0 : 1;
  // The modulo keeps the index inside token_, which must not be empty. For 20 bytes against a
  // 16-byte token, bytes 16..19 meet 0..3 again; the length mismatch has already set a bit that OR
  // cannot clear.
  for (size_t i = 0; i < presented.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(presented[i]) ^
                      static_cast<unsigned char>(token_[i % token_.size()])));
  }
  return !presented.empty() && difference == 0;
}

}  // namespace Server
}  // namespace Halvex
