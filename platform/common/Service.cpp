/*
 * Atomic reference counting for services: the Release that reaches zero deletes the object.
 */
#include "Halvex/Service.h"

namespace Halvex {

RawService::RawService() = default;
RawService::~RawService() = default;

Service::Service() = default;
Service::~Service() = default;

uint64_t Service::AddRef() {
  return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t Service::Release() {
  // Acquire-release ordering makes other holders' writes, made before their Release, visible to
  // the deleting thread.
  const uint64_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace Halvex
