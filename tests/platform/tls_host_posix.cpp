// A host program with ZEM_TLS_BYTES of thread_local storage (aligned to
// ZEM_TLS_ALIGN bytes when that is given), which glibc
// takes out of every thread's stack, the light thread's too. It starts a
// light thread that waits as the runner's watchdog does and runs
// `git --version` through the runner, in the order its argument names
// ("thread-first" or "runner-first": whichever comes first resolves the
// waiting functions' symbols on the light thread's stack). Exits 0 when
// both work; prints what failed and exits non-zero otherwise.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "common/platform/platform.h"
#include "zem/sync/git_runner.h"

namespace {

using namespace std::chrono_literals;

#ifdef ZEM_TLS_ALIGN
// An alignment that a small stack cannot hold: the light thread's own
// attributes are refused, and it starts as a std::thread would.
alignas(ZEM_TLS_ALIGN) thread_local char tls_block[ZEM_TLS_BYTES];
#else
thread_local char tls_block[ZEM_TLS_BYTES];
#endif

// Touches both ends of this thread's copy of the block, so that it is kept
// and is really there.
void touch_tls() {
  volatile char* block = tls_block;
  block[0] = 1;
  block[sizeof tls_block - 1] = 2;
}

// A light thread that waits on a condition variable until a deadline on the
// monotonic clock without being woken, then once more until it is.
bool light_thread_waits() {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  bool timed_out_first = false;
  auto started = zem::platform::LightThread::start([&] {
    touch_tls();
    std::unique_lock<std::mutex> lock(mutex);
    timed_out_first =
        !cv.wait_until(lock, std::chrono::steady_clock::now() + 20ms, [&] { return woken; });
    cv.wait_until(lock, std::chrono::steady_clock::now() + 30s, [&] { return woken; });
  });
  if (auto* ec = std::get_if<std::error_code>(&started)) {
    std::fprintf(stderr, "LightThread::start: %s\n", ec->message().c_str());
    return false;
  }
  std::this_thread::sleep_for(50ms);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    woken = true;
  }
  cv.notify_all();
  std::get<zem::platform::LightThread>(started).join();
  if (!timed_out_first) std::fprintf(stderr, "the light thread's first wait did not time out\n");
  return timed_out_first;
}

// Without git on PATH there is nothing to run; the thread alone is checked.
bool runner_runs_git() {
  if (!zem::platform::find_program_on_path("git")) return true;
  const zem::sync::GitResult result = zem::sync::run_git_with_timeout({"--version"}, 30s);
  if (!result) {
    std::fprintf(stderr, "run_git_with_timeout: %s\n",
                 zem::sync::debug_text(result.error()).c_str());
    return false;
  }
  std::printf("%s\n", result.value().c_str());
  return result.value().rfind("git version", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  touch_tls();
  const bool thread_first = argc > 1 && std::strcmp(argv[1], "thread-first") == 0;
  try {
    const bool ok = thread_first ? light_thread_waits() && runner_runs_git()
                                 : runner_runs_git() && light_thread_waits();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    return 2;
  }
}
