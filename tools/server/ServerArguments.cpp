// What the command line gave, parsed and checked: the addresses, the edge's
// origin, the SRT passphrase and the limits that depend on each other.

#include "ServerArguments.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "SrtListener.h"
#include "ToolCommandLine.h"

namespace Halvex {
namespace Server {

namespace {

constexpr const char* Program = "livemedia-server";

// The address to listen on may be a host name ("localhost", the machine's
// own name): it is resolved once, here, and an IPv4 address preferred, the
// one a browser and curl try first. A name of anything but letters, digits,
// dots and dashes is not looked up.
bool ResolveListenAddress(std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return true;
  }
  if (host.size() > 253 ||
      host.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
          "0123456789.-") != std::string::npos) {
    return false;
  }
  hints.ai_flags = 0;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const addrinfo* chosen = found;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      chosen = at;
      break;
    }
  }
  char text[NI_MAXHOST];
  const bool named = getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text,
                                 sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
  freeaddrinfo(found);
  if (named) host = text;
  return named;
}

// The first line of `path`, without its line end, so that a passphrase
// need not stand on the command line, where any user's ps shows it.
bool ReadFirstLine(const std::string& path, std::string& line) {
  constexpr size_t MaxLineBytes = 1024;
  std::ifstream file(path);
  if (!file) return false;
  std::getline(file, line);
  if (file.bad() || line.size() > MaxLineBytes) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// --srt and the passphrase into the options; false after saying why.
bool ParseSrt(const std::string& srt, const std::string& passphraseFile,
              ServerOptions& options) {
  if (srt == "off") {
    options.srtEnabled = false;
  } else if (!ParseHostPort(srt, options.srtAddress, options.srtPort)) {
    std::cerr << "livemedia-server: --srt takes ADDR:PORT or off, not '" << srt
              << "'\n";
    return false;
  }
  if (!passphraseFile.empty() &&
      !ReadFirstLine(passphraseFile, options.srtPassphrase)) {
    std::cerr << "livemedia-server: cannot read a passphrase from '"
              << passphraseFile << "'\n";
    return false;
  }
  if (!options.srtPassphrase.empty() &&
      !SrtListener::IsValidPassphrase(options.srtPassphrase)) {
    std::cerr << "livemedia-server: the SRT passphrase must have 10 to 79 "
                 "characters\n";
    return false;
  }
  return true;
}

// --origin http://HOST:PORT into the options.
bool ParseOrigin(const std::string& origin, ServerOptions& options) {
  const std::string plain = "http://";
  const std::string secure = "https://";
  options.originTls = origin.compare(0, secure.size(), secure) == 0;
  const std::string& scheme = options.originTls ? secure : plain;
  std::string rest = origin.compare(0, scheme.size(), scheme) == 0
                         ? origin.substr(scheme.size())
                         : std::string();
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  return !rest.empty() && rest.find('/') == std::string::npos &&
         ParseHostPort(rest, options.originHost, options.originPort) &&
         options.originPort != 0;
}

// --https and the certificate it needs: false after saying why.
bool ApplyTls(const CommandLineText& text, ServerOptions& options) {
  if (!text.https.empty() &&
      !ParseHostPort(text.https, options.httpsAddress, options.httpsPort)) {
    std::cerr << "livemedia-server: --https takes ADDR:PORT, not '"
              << text.https << "'\n";
    return false;
  }
  if (!options.httpsAddress.empty() &&
      !ResolveListenAddress(options.httpsAddress)) {
    std::cerr
        << "livemedia-server: --https: '" << options.httpsAddress
        << "' is not an IP address or a host name this machine resolves\n";
    return false;
  }
  if (!text.rtmps.empty() &&
      (!ParseHostPort(text.rtmps, options.rtmpsAddress, options.rtmpsPort) ||
       !ResolveListenAddress(options.rtmpsAddress))) {
    std::cerr << "livemedia-server: --rtmps takes ADDR:PORT, not '"
              << text.rtmps << "'\n";
    return false;
  }
  if (!options.rtmpsAddress.empty() && !options.rtmpEnabled) {
    std::cerr << "livemedia-server: --rtmps serves the RTMP side's "
                 "publishers: it needs --rtmp (not off)\n";
    return false;
  }
  const bool listens =
      !options.httpsAddress.empty() || !options.rtmpsAddress.empty();
  const bool certified =
      !options.tlsCertFile.empty() && !options.tlsKeyFile.empty();
  if (listens && !certified) {
    std::cerr << "livemedia-server: a TLS listener needs --tls-cert and "
                 "--tls-key\n";
    return false;
  }
  if (!listens &&
      (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty())) {
    std::cerr << "livemedia-server: --tls-cert and --tls-key serve a TLS "
                 "listener: give --https or --rtmps\n";
    return false;
  }
  return true;
}

}  // namespace

// "ADDR:PORT" or "[V6ADDR]:PORT".
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool ApplyCommandLine(const CLI::App& app, const CommandLineText& text,
                      ServerOptions& options) {
  // Left at its default, the frame limit follows a small viewer queue down.
  if (app.count("--max-frame") == 0) {
    options.maxFrameBytes =
        std::min(options.maxFrameBytes, options.viewerQueueBytes / 4);
  }
  if (options.maxFrameBytes >= options.viewerQueueBytes) {
    std::cerr << Halvex::Cli::ErrorText(
        Program,
        "--max-frame must be under --viewer-queue, or one frame cuts every "
        "viewer");
    return false;
  }
  if (!ParseHostPort(text.http, options.httpAddress, options.httpPort)) {
    std::cerr << "livemedia-server: --http takes ADDR:PORT, not '" << text.http
              << "'\n";
    return false;
  }
  if (!ResolveListenAddress(options.httpAddress)) {
    std::cerr
        << "livemedia-server: --http: '" << options.httpAddress
        << "' is not an IP address or a host name this machine resolves\n";
    return false;
  }
  if (text.rtmp == "off") {
    options.rtmpEnabled = false;
  } else if (!ParseHostPort(text.rtmp, options.rtmpAddress, options.rtmpPort)) {
    std::cerr << "livemedia-server: --rtmp takes ADDR:PORT or off, not '"
              << text.rtmp << "'\n";
    return false;
  }
  if (!text.origin.empty() && !ParseOrigin(text.origin, options)) {
    std::cerr << "livemedia-server: --origin takes http://HOST:PORT or "
                 "https://HOST:PORT, not '"
              << text.origin << "'\n";
    return false;
  }
  if (!ParseSrt(text.srt, text.srtPassphraseFile, options)) return false;
  if (!options.originCaFile.empty() && !options.originTls) {
    std::cerr << "livemedia-server: --origin-ca checks an https:// origin\n";
    return false;
  }
  return ApplyTls(text, options);
}

}  // namespace Server
}  // namespace Halvex
