/*
 * Each operation passes straight to the same-named call on mu_, whose rules on blocking and
 * ownership therefore apply.
 */
#include "base/shared_mutex.h"

namespace base {

void SharedMutex::lock() {
  mu_.lock();
}
bool SharedMutex::try_lock() {
  return mu_.try_lock();
}
void SharedMutex::unlock() {
  mu_.unlock();
}
void SharedMutex::lock_shared() {
  mu_.lock_shared();
}
bool SharedMutex::try_lock_shared() {
  return mu_.try_lock_shared();
}
void SharedMutex::unlock_shared() {
  mu_.unlock_shared();
}

}  // namespace base
