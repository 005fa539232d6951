// A reader-writer lock for std::shared_lock and std::unique_lock.
//
// On Windows it is the system's slim reader-writer lock. The threads library
// behind std::shared_mutex there sets a lock up on its first use without
// guarding against two threads doing so at once, and a lock first used by
// readers and a writer together can then let the writer in beside the
// readers. Elsewhere it is std::shared_mutex itself.
#pragma once

#if !defined(_WIN32)
#include <shared_mutex>
#endif

namespace base {

#if defined(_WIN32)

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, all zero when unlocked
};

#else

using SharedMutex = std::shared_mutex;

#endif

}  // namespace base
