/*
 * Converts socket addresses to text and back with inet_ntop and inet_pton, for naming peers and
 * endpoints and for binding the listening socket.
 */
#include "SrtAccepted.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace Halvex {
namespace Server {

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address == nullptr) return "?";
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) +
           "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

// The listening address, from an IP address in text and a port.
bool ListenAddress(const std::string& text, uint16_t port,
                   sockaddr_storage& address, int& length) {
  // Both pointers view the same storage, and only the matching form's family, address and port are
  // written. Other fields, such as the IPv6 scope, keep the caller's values, so the storage must
  // come in zeroed, as SrtListener::Start passes it.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace Server
}  // namespace Halvex
