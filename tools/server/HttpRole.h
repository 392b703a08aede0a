// HttpRole: what every role an HTTP connection can be in shares (the
// request session, the publisher, the viewer): the connection it owns, the
// writer of its small answers, and its place in the connection set, from
// Register to its Close or its destruction. Stop, from any thread, closes
// it on its strand.
//
// Thread-safety: Stop from any thread; the rest on the connection's strand.

#ifndef HALVEX_TOOLS_SERVER_HTTP_ROLE_H_
#define HALVEX_TOOLS_SERVER_HTTP_ROLE_H_

#include <memory>

#include "HttpConnection.h"
#include "ResponseWriter.h"

namespace Halvex {
namespace Server {

class HttpRole : public StoppableConnection,
                 public std::enable_shared_from_this<HttpRole> {
 public:
  void Stop() override;

 protected:
  HttpRole(HttpContext& context, std::unique_ptr<HttpConnection> connection);
  ~HttpRole() override;

  // Joins the connection set; a role taking over a connection registers
  // before the one it takes over from forgets itself.
  void Register();
  void Forget();
  // Closes the connection and forgets the role; idempotent.
  virtual void Close() = 0;

  template <class Role>
  std::shared_ptr<Role> Self() {
    return std::static_pointer_cast<Role>(shared_from_this());
  }

  HttpContext& context_;
  std::unique_ptr<HttpConnection> connection_;  // null once handed on
  const asio::any_io_executor strand_;          // the connection's
  ResponseWriter writer_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_ROLE_H_
