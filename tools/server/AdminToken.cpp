#include "AdminToken.h"

#include <fstream>

namespace Halvex {
namespace Server {
namespace {

bool Visible(std::string_view text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<AdminToken> AdminToken::Load(const std::string& option, const std::string& file,
                                           const char* environment, std::string& error) {
  error.clear();
  const bool fromEnvironment = environment != nullptr && *environment != '\0';
  const int given = int{!option.empty()} + int{!file.empty()} + int{fromEnvironment};
  if (given == 0) return std::nullopt;
  if (given > 1) {
    error = std::string("give the admin token one way: --admin-token, --admin-token-file or ") +
            EnvironmentVariable;
    return std::nullopt;
  }
  std::string token;
  std::string where;
  if (!option.empty()) {
    token = option;
    where = "--admin-token";
  } else if (!file.empty()) {
    where = "--admin-token-file '" + file + "'";
    std::ifstream in(file);
    if (!in) {
      error = where + ": cannot read the file";
      return std::nullopt;
    }
    std::getline(in, token);
    if (!token.empty() && token.back() == '\r') token.pop_back();
  } else {
    token = environment;
    where = EnvironmentVariable;
  }
  if (token.size() < MinLength || token.size() > MaxLength || !Visible(token)) {
    error = where + ": the token must be " + std::to_string(MinLength) + " to " +
            std::to_string(MaxLength) + " visible ASCII characters, without spaces";
    return std::nullopt;
  }
  return AdminToken(std::move(token));
}

bool AdminToken::Accepts(std::string_view authorization) const {
  constexpr std::string_view scheme = "bearer";
  if (authorization.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (Lower(authorization[i]) != scheme[i]) return false;
  }
  std::string_view presented = authorization.substr(scheme.size());
  if (presented.front() != ' ') return false;
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_prefix(0), presented.remove_suffix(1);
  // Every byte of the presented token is compared, against the secret's
  // bytes in turn, whatever matched before: the time tells its length,
  // which the caller knows, and nothing of the secret.
  volatile unsigned char difference = presented.size() == token_.size() ? 0 : 1;
  for (size_t i = 0; i < presented.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(presented[i]) ^
                      static_cast<unsigned char>(token_[i % token_.size()])));
  }
  return !presented.empty() && difference == 0;
}

}  // namespace Server
}  // namespace Halvex
