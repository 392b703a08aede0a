// Operations: what the operator features add to the server, made by main
// from the options and handed to the HTTP layer: the recorder (null
// without --record) and the control API's token (null without one).
//
// Thread-safety: both are safe from any thread and outlive the server.

#ifndef HALVEX_TOOLS_SERVER_OPERATIONS_H_
#define HALVEX_TOOLS_SERVER_OPERATIONS_H_

#include "AdminToken.h"
#include "PlaySecret.h"
#include "PublishKeys.h"
#include <memory>

#include "Recorder.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace Halvex {
namespace Server {

class TlsCredentials;

struct Operations {
  Recorder* recorder = nullptr;
  const AdminToken* adminToken = nullptr;
  // Null when anyone may publish; SIGHUP reloads its file.
  PublishKeys* publishKeys = nullptr;
  // Null when anyone may play.
  const PlaySecret* playSecret = nullptr;
  // Null without --tls-cert; SIGHUP reloads it.
  TlsCredentials* tls = nullptr;
  // With an https:// origin: what checks its certificate.
  std::shared_ptr<boost::asio::ssl::context> originTls;
  // With an https:// hook: what checks its certificate.
  std::shared_ptr<boost::asio::ssl::context> hookTls;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_OPERATIONS_H_
