// Linked into the prebuilt add-on only. A binary linked against this machine's glibc asks for
// the newest version of each symbol it uses; these wrappers bind the few newer ones to versions
// that glibc 2.17 already has, so the prebuild loads on older distributions too. Each wrapped
// name is passed to the linker as --wrap=<name> (packages/nodejs/CMakeLists.txt).
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OLD_VERSION "GLIBC_2.2.5"
#define STAT_VERSION 1
#elif defined(__aarch64__)
#define OLD_VERSION "GLIBC_2.17"
#define STAT_VERSION 0
#else
#error "no symbol versions known for this architecture"
#endif

#define PIN(local, name, version) __asm__(".symver " #local ", " #name "@" version)

// Moved from libpthread into libc in 2.34, where they got a new version; the old version names
// the same function.
#define SAME_FUNCTION(ret, name, params, args) \
  PIN(old_##name, name, OLD_VERSION);          \
  ret old_##name params;                       \
  ret __wrap_##name params { return old_##name args; }

SAME_FUNCTION(int, pthread_once, (pthread_once_t * o, void (*f)(void)), (o, f))
SAME_FUNCTION(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
SAME_FUNCTION(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
SAME_FUNCTION(int, pthread_rwlock_unlock, (pthread_rwlock_t * l), (l))
SAME_FUNCTION(int, pthread_create, (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* p),
              (t, a, f, p))
SAME_FUNCTION(int, pthread_join, (pthread_t t, void** r), (t, r))
SAME_FUNCTION(int, pthread_detach, (pthread_t t), (t))
SAME_FUNCTION(int, pthread_key_create, (pthread_key_t * k, void (*d)(void*)), (k, d))
SAME_FUNCTION(int, __pthread_key_create, (pthread_key_t * k, void (*d)(void*)), (k, d))
SAME_FUNCTION(int, pthread_key_delete, (pthread_key_t k), (k))
SAME_FUNCTION(void*, pthread_getspecific, (pthread_key_t k), (k))
SAME_FUNCTION(int, pthread_setspecific, (pthread_key_t k, const void* v), (k, v))

// The stat family became exported functions in 2.33; before, the headers turned each call into
// the versioned __*xstat entry points.
#define STAT_FUNCTION(name, old, param)      \
  PIN(old_##name, old, OLD_VERSION);         \
  int old_##name(int, param, struct stat*);  \
  int __wrap_##name(param p, struct stat* st) { return old_##name(STAT_VERSION, p, st); }

STAT_FUNCTION(fstat, __fxstat, int)
STAT_FUNCTION(fstat64, __fxstat64, int)
STAT_FUNCTION(stat, __xstat, const char*)
STAT_FUNCTION(lstat, __lxstat, const char*)

// Random bytes for std::random_device: arc4random (2.36) and getentropy (2.25) are newer than
// the getrandom system call they stand on (Linux 3.17), which is asked directly.
static int random_bytes(void* out, size_t size) {
  unsigned char* at = out;
  while (size > 0) {
    long n = syscall(SYS_getrandom, at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    at += n;
    size -= (size_t)n;
  }
  return 0;
}

int __wrap_getentropy(void* out, size_t size) {
  if (size > 256) {
    errno = EIO;
    return -1;
  }
  return random_bytes(out, size);
}

unsigned int __wrap_arc4random(void) {
  unsigned int v = 0;
  while (random_bytes(&v, sizeof v) != 0) {
  }
  return v;
}

// pthread_cond_clockwait (2.30) waits on a given clock; older glibc waits on the realtime clock
// only. The monotonic deadline is turned into a realtime one for at most a short slice, so that
// a jump of the realtime clock cannot stretch the wait: an early return is a spurious wake-up,
// which every caller of a condition variable already handles.
static long long to_ns(const struct timespec* t) { return (long long)t->tv_sec * 1000000000LL + t->tv_nsec; }

int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  const long long slice = 100000000LL;
  struct timespec now;
  if (clock_gettime(clock, &now) != 0) return EINVAL;
  long long left = to_ns(deadline) - to_ns(&now);
  if (left <= 0) return ETIMEDOUT;
  const int last = left <= slice;
  if (!last) left = slice;
  struct timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  const long long until = to_ns(&real) + left;
  const struct timespec wake = {(time_t)(until / 1000000000LL), (long)(until % 1000000000LL)};
  const int rc = pthread_cond_timedwait(cond, mutex, &wake);
  return rc == ETIMEDOUT && !last ? 0 : rc;
}

// libstdc++ skips atomic reference counting while this says the process has one thread; glibc
// exports it only since 2.32. Always "more than one thread" is the safe answer.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
