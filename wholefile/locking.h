// The one way of locking, in the whole-file component and in the threads of its callers:
// each shared field names the lock that guards it (GUARDED_BY), so that clang's
// -Wthread-safety checks every access; what no lock guards is std::atomic. No lock is ever
// taken in a signal handler.
#ifndef WHOLEFILE_LOCKING_H_
#define WHOLEFILE_LOCKING_H_

#include <mutex>

#if defined(__clang__)
#define WHOLE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define WHOLE_THREAD_ATTRIBUTE(x)
#endif
#define CAPABILITY(x) WHOLE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY WHOLE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) WHOLE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) WHOLE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) WHOLE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) WHOLE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) WHOLE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

// A mutex that the analysis knows; a std::condition_variable_any waits on it.
class CAPABILITY("mutex") whole_mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a whole_mutex for a scope.
class SCOPED_CAPABILITY whole_lock {
 public:
  explicit whole_lock(whole_mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~whole_lock() RELEASE() { mutex_.unlock(); }
  whole_lock(const whole_lock &) = delete;
  whole_lock &operator=(const whole_lock &) = delete;

 private:
  whole_mutex &mutex_;
};

#endif  // WHOLEFILE_LOCKING_H_
