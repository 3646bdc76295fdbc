// Process lifetime, written once: the release guard that keeps terminate()
// from reaching a process that is no longer ours, the order of waiting and
// releasing, and the deadline arithmetic. The OS files start, wait for,
// signal and release children.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {
namespace {

class ProcessErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zem.process"; }
  std::string message(int /*value*/) const override {
    return "child processes are reaped automatically here (SIGCHLD is ignored or has "
           "SA_NOCLDWAIT), so none is started: it could be neither waited for nor signalled "
           "safely";
  }
};

}  // namespace

std::error_code children_reaped_automatically_error() noexcept {
  static const ProcessErrorCategory category;
  return {1, category};
}

struct Process::Impl {
  explicit Impl(os::ChildPtr started) noexcept
      : child(std::move(started)), id(os::child_id(*child)) {}

  os::ChildPtr child;
  std::uint32_t id;
  // Set under `kill_mutex` just before the child's id is given up, so that
  // no terminate() can reach a process that may no longer be ours.
  std::atomic<bool> released{false};
  std::mutex kill_mutex;
};

std::variant<Process, std::error_code> Process::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& options) {
  const auto valid_name = [](std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
  };
  for (const std::string& name : options.environment.remove) {
    if (!valid_name(name)) return os::invalid_argument_error();
  }
  for (const auto& [name, value] : options.environment.set) {
    if (!valid_name(name) || value.find('\0') != std::string::npos) {
      return os::invalid_argument_error();
    }
  }
  auto started = os::spawn(program, args, options);
  if (auto* ec = std::get_if<std::error_code>(&started)) return *ec;
  return Process(new Impl(std::get<os::ChildPtr>(std::move(started))));
}

Process::~Process() {
  if (impl_ == nullptr) return;
  os::close_pipes(*impl_->child);
  if (!impl_->released.load()) {
    terminate(false);
    (void)reap();
  }
  delete impl_;
}

std::uint32_t Process::id() const noexcept { return impl_ == nullptr ? 0 : impl_->id; }

std::variant<CollectedOutput, std::error_code> Process::collect_output(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  CollectedOutput result;
  if (impl_ == nullptr) return result;
  const std::error_code failure = os::drain_pipes(*impl_->child, deadline, result);
  os::close_pipes(*impl_->child);
  if (failure) return failure;
  return result;
}

std::error_code Process::wait_for_exit() {
  if (impl_ == nullptr || impl_->released.load()) return os::no_child_error();
  const std::error_code error = os::wait_for_exit(*impl_->child);
  // Reaped behind our back (the host began to ignore SIGCHLD after the
  // start, or waits for any child): the id may already be reused, so no
  // signal may follow.
  if (error && os::reaped_elsewhere(error)) mark_released();
  return error;
}

std::variant<int, std::error_code> Process::reap() {
  if (impl_ == nullptr || impl_->released.load()) return os::no_child_error();
  // Wait without releasing first: while the ended child still holds its id,
  // a concurrent terminate() stays harmless.
  if (const std::error_code ec = wait_for_exit(); ec) return ec;
  const std::variant<int, std::error_code> status = os::exit_status(*impl_->child);
  if (std::holds_alternative<std::error_code>(status)) return status;
  mark_released();
  if (const std::error_code ec = os::release(*impl_->child); ec) return ec;
  return status;
}

void Process::terminate(bool graceful) const noexcept {
  if (impl_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(impl_->kill_mutex);
  if (impl_->released.load()) return;
  os::terminate(*impl_->child, graceful);
}

void Process::mark_released() noexcept {
  const std::lock_guard<std::mutex> lock(impl_->kill_mutex);
  impl_->released.store(true);
}

std::optional<std::int64_t> os::wait_ms_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::int64_t longest) {
  if (!deadline) return kNoTimeLimit;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  // Rounded up, so that a wait never wakes just before the deadline.
  const std::int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return std::min(ms, longest);
}

}  // namespace zem::platform
