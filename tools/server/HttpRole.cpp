/*
 * Keeps a role's entry in the shared connection set and defers Stop to its strand.
 */
#include "HttpRole.h"

#include <utility>

namespace Halvex {
namespace Server {

// connection_ must stay declared before strand_ and writer_, which read it.
HttpRole::HttpRole(HttpContext& context,
                   std::unique_ptr<HttpConnection> connection)
    : context_(context),
      connection_(std::move(connection)),
      strand_(connection_->stream.get_executor()),
      writer_(*connection_, context_.server) {}

HttpRole::~HttpRole() { Forget(); }

void HttpRole::Stop() {
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->Close(); });
}

void HttpRole::Register() { context_.connections.Register(shared_from_this()); }

// Passes a raw pointer: in the destructor shared_from_this would throw.
void HttpRole::Forget() { context_.connections.Forget(this); }

}  // namespace Server
}  // namespace Halvex
