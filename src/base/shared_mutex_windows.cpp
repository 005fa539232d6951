/*
 * Runs the lock on the Windows slim reader-writer lock, with srw_ as its entire state; each method
 * passes that pointer to the matching system call.
 */
#include <windows.h>

#include "base/shared_mutex.h"

namespace base {
namespace {

// srw_ is used in place as an SRWLOCK, so the sizes must agree.
static_assert(sizeof(SRWLOCK) == sizeof(void*));

PSRWLOCK SRW(void** p) {
  return reinterpret_cast<PSRWLOCK>(p);
}

}  // namespace

void SharedMutex::lock() {
  AcquireSRWLockExclusive(SRW(&srw_));
}
bool SharedMutex::try_lock() {
  return TryAcquireSRWLockExclusive(SRW(&srw_)) != 0;
}
void SharedMutex::unlock() {
  ReleaseSRWLockExclusive(SRW(&srw_));
}
void SharedMutex::lock_shared() {
  AcquireSRWLockShared(SRW(&srw_));
}
bool SharedMutex::try_lock_shared() {
  return TryAcquireSRWLockShared(SRW(&srw_)) != 0;
}
void SharedMutex::unlock_shared() {
  ReleaseSRWLockShared(SRW(&srw_));
}

}  // namespace base
