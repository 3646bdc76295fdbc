// Threads on POSIX: pthread_create with a small stack, every signal blocked
// from the start and, on glibc, an affinity to the caller's processor, all
// through the thread's attributes, so that nothing of the caller changes.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/platform/os_posix.h"

namespace zem::platform {
namespace {

static_assert(std::is_trivially_copyable_v<pthread_t> &&
              sizeof(pthread_t) <= sizeof(os::NativeThread));

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#define ZEM_ATTR_SIGMASK 1
#else
#define ZEM_ATTR_SIGMASK 0
#endif

void* run(void* start) {
  const auto* s = static_cast<const os::ThreadStart*>(start);
#if !ZEM_ATTR_SIGMASK
  // Without a mask in the attributes, the thread blocks them itself as its
  // first act.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
#endif
  s->entry(s->arg);
  return nullptr;
}

class Attributes {
 public:
  Attributes() : error_(::pthread_attr_init(&attr_)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (error_ == 0) ::pthread_attr_destroy(&attr_);
  }

  int error() const noexcept { return error_; }
  pthread_attr_t* get() noexcept { return &attr_; }

 private:
  pthread_attr_t attr_{};
  int error_;
};

// The attributes of a light thread; `on_cpu` is the processor it is bound
// to, or -1.
int set_attributes(Attributes& attr, std::size_t stack_size, int on_cpu) {
  if (attr.error() != 0) return attr.error();
  const long least = ::sysconf(_SC_THREAD_STACK_MIN);
  if (least > 0) stack_size = std::max(stack_size, static_cast<std::size_t>(least));
  int e = ::pthread_attr_setstacksize(attr.get(), stack_size);
#if ZEM_ATTR_SIGMASK
  sigset_t all;
  sigfillset(&all);
  if (e == 0) e = ::pthread_attr_setsigmask_np(attr.get(), &all);
#endif
#ifdef __GLIBC__
  if (e == 0 && on_cpu >= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(static_cast<std::size_t>(on_cpu), &cpus);
    e = ::pthread_attr_setaffinity_np(attr.get(), sizeof cpus, &cpus);
  }
#else
  (void)on_cpu;
#endif
  return e;
}

// The processor the caller runs on, or -1: the thread then runs anywhere.
int callers_cpu() noexcept {
#ifdef __GLIBC__
  const int cpu = ::sched_getcpu();
  if (cpu >= 0 && cpu < CPU_SETSIZE) return cpu;
#endif
  return -1;
}

}  // namespace

std::variant<os::NativeThread, std::error_code> os::start_light_thread(const ThreadStart& start,
                                                                       std::size_t stack_size) {
  const int cpu = callers_cpu();
  pthread_t thread{};
  int e = 0;
  {
    Attributes attr;
    e = set_attributes(attr, stack_size, cpu);
    if (e == 0) e = ::pthread_create(&thread, attr.get(), run, const_cast<ThreadStart*>(&start));
  }
  // The processor may have left the caller's set meanwhile (or the affinity
  // is refused): the binding is only for speed.
  if (e != 0 && cpu >= 0) {
    Attributes attr;
    e = set_attributes(attr, stack_size, -1);
    if (e == 0) e = ::pthread_create(&thread, attr.get(), run, const_cast<ThreadStart*>(&start));
  }
  if (e != 0) return errno_code(e);
  NativeThread native = 0;
  std::memcpy(&native, &thread, sizeof thread);
  return native;
}

void os::join_thread(NativeThread native) noexcept {
  pthread_t thread{};
  std::memcpy(&thread, &native, sizeof thread);
  ::pthread_join(thread, nullptr);
}

}  // namespace zem::platform
