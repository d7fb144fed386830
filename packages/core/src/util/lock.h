#pragma once
// acquire_lock: the commit path's way of taking a mutex that a failed holder may have abandoned.

#include <utility>

#include "util/log.h"
#include "util/poison_mutex.h"
#include "util/result.h"

namespace tandrel {

template <class T>
Result<typename PoisonMutex<T>::Guard> acquire_lock(PoisonMutex<T>& mutex) {
  bool poisoned = false;
  auto guard = mutex.lock(poisoned);
  if (poisoned) {
    log::emit(log::Level::Error, log::kTargetError, "Database lock poisoned - fatal error");
    guard.lock().unlock();
    return GraphError::corruption("Database lock poisoned - fatal error");
  }
  return Result<typename PoisonMutex<T>::Guard>(std::move(guard));
}

}  // namespace tandrel
