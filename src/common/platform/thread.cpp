// Light threads, written once: who owns the body, and that a thread is
// always joined. The OS files start and join them.
#include <functional>
#include <memory>
#include <utility>

#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {

struct LightThread::Impl {
  std::function<void()> body;
  os::ThreadStart start;
  os::NativeThread native = 0;
  bool joined = false;

  static void run(void* self) noexcept {
    try {
      static_cast<Impl*>(self)->body();
    } catch (...) {
      // Nobody waits for the body's outcome; the thread just ends.
    }
  }
};

std::variant<LightThread, std::error_code> LightThread::start(std::function<void()> body) {
  auto impl = std::make_unique<Impl>();
  impl->body = std::move(body);
  impl->start = {&Impl::run, impl.get()};
  // `impl` holds the start record for as long as the thread runs.
  auto started = os::start_light_thread(impl->start, kStackSize);
  if (auto* ec = std::get_if<std::error_code>(&started)) return *ec;
  impl->native = std::get<os::NativeThread>(started);
  return LightThread(impl.release());
}

LightThread::~LightThread() {
  join();
  delete impl_;
}

void LightThread::join() noexcept {
  if (impl_ == nullptr || impl_->joined) return;
  os::join_thread(impl_->native);
  impl_->joined = true;
}

}  // namespace zem::platform
