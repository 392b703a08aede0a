// ConnectionSet: every open connection of every listener, for one rule of
// lifetime and shutdown.
//
// A connection is owned by its own pending operations (its handlers hold a
// shared_ptr to it); the set only knows it, by a weak reference, so that a
// stop reaches it. A session registers when it starts and forgets itself
// when it closes; a session that hands its socket to another role (a
// request that becomes a publish) registers the new role first and then
// forgets itself, so the set is never empty in between.
//
// Stopping: StopAll asks every registered connection to Stop, marks the set
// stopping so that one registered afterwards is stopped at once, and calls
// its callback once the set is empty: on the thread of the last Forget, or
// at once. No poll: the last connection to go says so.
//
// Thread-safety: every operation may be called from any thread. Stop is
// called without the set's lock; it must not block (post the close to the
// connection's own strand).

#ifndef HALVEX_TOOLS_SERVER_CONNECTION_SET_H_
#define HALVEX_TOOLS_SERVER_CONNECTION_SET_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace Halvex {
namespace Server {

// What the set can ask of a connection.
class StoppableConnection {
 public:
  virtual ~StoppableConnection() = default;
  // Closes the connection soon, on its own thread; from any thread.
  virtual void Stop() = 0;
};

class ConnectionSet {
 public:
  void Register(const std::shared_ptr<StoppableConnection>& connection);
  // Idempotent; a connection not registered is ignored.
  void Forget(const StoppableConnection* connection);

  // Stops every connection; `empty` runs once the set is empty.
  void StopAll(std::function<void()> empty);

  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::map<const StoppableConnection*, std::weak_ptr<StoppableConnection>>
      open_;                         // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::function<void()> whenEmpty_;  // guarded by mutex_
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_CONNECTION_SET_H_
