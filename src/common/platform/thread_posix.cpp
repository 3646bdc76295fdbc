// Threads on POSIX: pthread_create with a small stack (enlarged by the
// process's static TLS, which glibc takes from every thread's stack), every
// signal blocked from the start and, on glibc, an affinity to the caller's
// processor, all through the thread's attributes, so that nothing of the
// caller changes.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if __has_include(<link.h>)
#include <link.h>
#define ZEM_HAVE_PHDR_ITERATION 1
#else
#define ZEM_HAVE_PHDR_ITERATION 0
#endif

#include <algorithm>
#include <cstring>
#include <optional>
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

std::size_t round_up(std::size_t value, std::size_t unit) noexcept {
  return unit <= 1 ? value : (value + unit - 1) / unit * unit;
}

#if ZEM_HAVE_PHDR_ITERATION
// Adds each loaded object's TLS block: its size rounded up to its alignment,
// plus the padding that aligning its start may take.
int add_tls_segments(dl_phdr_info* info, std::size_t /*size*/, void* total) {
  for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[k];
    if (segment.p_type != PT_TLS) continue;
    const auto align = static_cast<std::size_t>(std::max<ElfW(Xword)>(segment.p_align, 1));
    *static_cast<std::size_t*>(total) +=
        round_up(static_cast<std::size_t>(segment.p_memsz), align) + (align - 1);
  }
  return 0;
}
#endif

// The static TLS of the process, summed once: it is laid out when the
// program starts (objects opened later get theirs elsewhere, beyond a small
// reserve that the stack's own share already covers). Counting later
// objects as well only errs on the large side.
std::optional<std::size_t> static_tls_size() {
#if ZEM_HAVE_PHDR_ITERATION
  static const std::size_t total = [] {
    std::size_t sum = 0;
    ::dl_iterate_phdr(add_tls_segments, &sum);
    return sum;
  }();
  return total;
#else
  return std::nullopt;
#endif
}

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

// The attributes of a light thread; `stack_size` is nullopt for the
// system's default, `on_cpu` the processor it is bound to, or -1.
int set_attributes(Attributes& attr, std::optional<std::size_t> stack_size, int on_cpu) {
  if (attr.error() != 0) return attr.error();
  int e = 0;
  if (stack_size) e = ::pthread_attr_setstacksize(attr.get(), *stack_size);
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
  return ::sched_getcpu();
#else
  return -1;
#endif
}

}  // namespace

std::optional<std::size_t> os::light_thread_stack_size(std::size_t needed) {
  const std::optional<std::size_t> tls = static_tls_size();
  if (!tls) return std::nullopt;
  std::size_t size = needed + *tls;
  const long least = ::sysconf(_SC_THREAD_STACK_MIN);
  if (least > 0) size = std::max(size, static_cast<std::size_t>(least));
  const long page = ::sysconf(_SC_PAGESIZE);
  return round_up(size, page > 0 ? static_cast<std::size_t>(page) : 1);
}

#ifdef __GLIBC__
int os::light_thread_cpu(int observed_cpu, const cpu_set_t& callers_cpus) noexcept {
  if (observed_cpu < 0 || observed_cpu >= CPU_SETSIZE) return -1;
  return CPU_ISSET(static_cast<std::size_t>(observed_cpu), &callers_cpus) ? observed_cpu : -1;
}
#endif

std::variant<os::NativeThread, std::error_code> os::start_light_thread_seen_on(
    const ThreadStart& start, std::size_t stack_size, int observed_cpu) {
  int cpu = -1;
#ifdef __GLIBC__
  // The caller's processor counts only while it is in the caller's mask: the
  // mask may have changed since the processor was read, and the kernel would
  // accept any processor of the cpuset for the new thread.
  cpu_set_t callers_cpus;
  if (observed_cpu >= 0 &&
      ::pthread_getaffinity_np(::pthread_self(), sizeof callers_cpus, &callers_cpus) == 0) {
    cpu = light_thread_cpu(observed_cpu, callers_cpus);
  }
#else
  (void)observed_cpu;
#endif
  const std::optional<std::size_t> stack = light_thread_stack_size(stack_size);
  pthread_t thread{};
  int e = 0;
  {
    Attributes attr;
    e = set_attributes(attr, stack, cpu);
    if (e == 0) e = ::pthread_create(&thread, attr.get(), run, const_cast<ThreadStart*>(&start));
  }
  // The processor may have left the caller's set meanwhile (or the affinity
  // is refused): the binding is only for speed.
  if (e != 0 && cpu >= 0) {
    Attributes attr;
    e = set_attributes(attr, stack, -1);
    if (e == 0) e = ::pthread_create(&thread, attr.get(), run, const_cast<ThreadStart*>(&start));
  }
  // Attributes the system refuses for this host (glibc places an aligned
  // thread_local block within the stack, and a small stack may not hold
  // its alignment): the thread starts wherever a std::thread would, with
  // the default stack size and no binding, every signal still blocked.
  if (e == EINVAL) {
    Attributes attr;
    e = set_attributes(attr, std::nullopt, -1);
    if (e == 0) e = ::pthread_create(&thread, attr.get(), run, const_cast<ThreadStart*>(&start));
  }
  if (e != 0) return errno_code(e);
  NativeThread native = 0;
  std::memcpy(&native, &thread, sizeof thread);
  return native;
}

std::variant<os::NativeThread, std::error_code> os::start_light_thread(const ThreadStart& start,
                                                                       std::size_t stack_size) {
  return start_light_thread_seen_on(start, stack_size, callers_cpu());
}

void os::join_thread(NativeThread native) noexcept {
  pthread_t thread{};
  std::memcpy(&thread, &native, sizeof thread);
  ::pthread_join(thread, nullptr);
}

}  // namespace zem::platform
