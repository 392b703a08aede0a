// RawService and Service: the platform's service model.
//
// RawService declares the service interface every platform service supplies
// (Create, Destroy, Start, Stop) and owns the service's worker through a
// non-public Thread base: derived services may call the thread operations,
// outside code cannot treat a service as a Thread. Service adds an atomic
// reference count.
//
// Thread-safety: AddRef and Release may be called from any thread. The
// service interface's own contract is the derived class's.

#ifndef HALVEX_SERVICE_H_
#define HALVEX_SERVICE_H_

#include <atomic>
#include <cstdint>

#include "Halvex/PlatformCommonExport.h"
#include "Halvex/Thread.h"

namespace Halvex {

class HALVEX_PLATFORM_COMMON_EXPORT RawService : protected Thread {
 public:
  ~RawService() override;
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  virtual int Create() = 0;
  virtual void Destroy() = 0;
  virtual int Start() = 0;
  virtual void Stop() = 0;

 protected:
  RawService();
};

class HALVEX_PLATFORM_COMMON_EXPORT Service : public RawService {
 public:
  ~Service() override;

  // Adds a reference; returns the new count. A service starts with one
  // reference, its creator's.
  virtual uint64_t AddRef();
  // Drops a reference; returns the new count. At zero the service deletes
  // itself, so a holder that uses Release must have created the service with
  // new and must not delete it too. Hosts that own a service directly never
  // call either.
  virtual uint64_t Release();

 protected:
  Service();

 private:
  std::atomic<uint64_t> references_{1};
};

}  // namespace Halvex

#endif  // HALVEX_SERVICE_H_
