// EdgeOrigin: an edge server's streams that come from its origin. The first
// viewer of a name not published here starts one pull of it (OriginPull,
// through the publish seam as an "http" source from the origin), shared by
// every later viewer of the name. A pull stops --edge-linger seconds after
// its last viewer left, unless one came back meanwhile, and when the
// origin's stream ends.
//
// Thread-safety: every operation may be called from any thread; the linger
// timers run on the server's io_context.

#ifndef HALVEX_TOOLS_SERVER_EDGE_ORIGIN_H_
#define HALVEX_TOOLS_SERVER_EDGE_ORIGIN_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "HttpConnection.h"
#include "OriginPull.h"

namespace Halvex {
namespace Server {

class EdgeOrigin final : public StreamOrigin {
 public:
  explicit EdgeOrigin(HttpContext& context) : context_(context) {}

  std::shared_ptr<StreamHub> Pull(const std::string& name,
                                  Refusal& refusal) override;
  void ViewerLeft(const std::shared_ptr<StreamHub>& hub) override;

  // The server stops: every pull closes.
  void StopAll();
  // After the io_context stopped: the pulls go before it does.
  void Clear();

 private:
  void Forget(const std::string& name, const std::shared_ptr<OriginPull>& pull);
  std::shared_ptr<OriginPull> Find(const std::string& name);

  HttpContext& context_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OriginPull>>
      pulls_;  // guarded by mutex_
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_EDGE_ORIGIN_H_
