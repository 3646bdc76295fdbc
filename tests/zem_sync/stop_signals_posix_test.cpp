// The platform's stop-signal handler that zem-sync's main() installs: each
// signal reaches the callback on another thread, one handler at a time, and
// what was there before comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/platform.h"

namespace zem::cli {
namespace {

using platform::StopSignal;
using platform::StopSignalHandler;

// Shared between the test thread and the thread that runs the callback: `mutex` guards both
// vectors, and entry i of `threads` belongs to entry i of `signals`. The callback keeps a
// reference to this object, so each test declares it before the handler and it is destroyed after
// it.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<StopSignal> signals;
  std::vector<std::thread::id> threads;

  // Returns true as soon as `count` signals have been recorded, even if they came before the call,
  // and false after five seconds without them. The lock is released on return, so the tests read
  // the vectors only once every signal they expect has arrived.
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return signals.size() >= count; });
  }
};

std::optional<StopSignalHandler> install(Heard& heard) {
  auto installed = StopSignalHandler::install([&heard](StopSignal signal) {
    const std::lock_guard<std::mutex> lock(heard.mutex);
    heard.signals.push_back(signal);
    heard.threads.push_back(std::this_thread::get_id());
    heard.changed.notify_all();
  });
  if (auto* handler = std::get_if<StopSignalHandler>(&installed)) return std::move(*handler);
  ADD_FAILURE() << std::get<std::error_code>(installed).message();
  return std::nullopt;
}

// Passing a null new action makes sigaction report the current disposition without changing it.
void (*handler_of(int signo))(int) {
  struct sigaction current {};
  sigaction(signo, nullptr, &current);
  return current.sa_handler;
}

TEST(StopSignalHandler, EachSignalReachesTheCallbackOnAnotherThread) {
  Heard heard;
  std::optional<StopSignalHandler> handler = install(heard);
  ASSERT_TRUE(handler);
  // The expected vector below has the order of these calls, so this also checks that signals are
  // delivered in the order raised.
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_TRUE(heard.wait_for(3));
  EXPECT_EQ(heard.signals, (std::vector<StopSignal>{StopSignal::kTerminate, StopSignal::kInterrupt,
                                                    StopSignal::kHangUp}));
  for (const std::thread::id id : heard.threads) EXPECT_NE(id, std::this_thread::get_id());
  // The shell convention of 128 plus the signal number: SIGINT is 2, giving 130, SIGTERM is 15,
  // giving 143, and SIGHUP is 1, giving 129.
  EXPECT_EQ(platform::exit_status_after(StopSignal::kInterrupt), 130);
  EXPECT_EQ(platform::exit_status_after(StopSignal::kTerminate), 143);
  EXPECT_EQ(platform::exit_status_after(StopSignal::kHangUp), 129);
}

TEST(StopSignalHandler, OneAtATimeAndWhatWasThereComesBack) {
  // Taken from the process rather than assumed to be SIG_DFL, since the test may start with
  // another disposition.
  const auto previous_term = handler_of(SIGTERM);
  {
    Heard heard;
    std::optional<StopSignalHandler> first = install(heard);
    ASSERT_TRUE(first);
    EXPECT_NE(handler_of(SIGTERM), previous_term);
    auto second = StopSignalHandler::install([](StopSignal) {});
    ASSERT_TRUE(std::holds_alternative<std::error_code>(second));
    EXPECT_EQ(std::get<std::error_code>(second), std::errc::device_or_resource_busy);
    // Moved, it stays installed once.
    std::optional<StopSignalHandler> moved(std::move(*first));
    // Destroys the moved-from handler, which must not restore the old disposition while `moved`
    // still owns the installation.
    first.reset();
    EXPECT_NE(handler_of(SIGTERM), previous_term);
  }
  EXPECT_EQ(handler_of(SIGTERM), previous_term);
  // And a new one can be installed again.
  Heard heard;
  std::optional<StopSignalHandler> again = install(heard);
  ASSERT_TRUE(again);
  // Raised only after the assertion above, because under the default disposition SIGTERM would end
  // the test process.
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(heard.wait_for(1));
}

// A signal the program inherited as ignored stays ignored.
TEST(StopSignalHandler, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  {
    Heard heard;
    std::optional<StopSignalHandler> handler = install(heard);
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    ASSERT_EQ(raise(SIGHUP), 0);
    // Raised after SIGHUP as a marker: had SIGHUP been delivered, it would stand ahead of SIGTERM
    // in the vector, so its absence is shown without waiting for a timeout.
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(heard.signals, std::vector<StopSignal>{StopSignal::kTerminate});
  }
  // Put back only after the inner scope has destroyed the handler, so that its own restoring
  // cannot overwrite this.
  sigaction(SIGHUP, &before, nullptr);
}

TEST(ResetInheritedSignalDispositions, ChildrenDefaultAndPipesIgnored) {
  struct sigaction before_chld {};
  struct sigaction before_pipe {};
  sigaction(SIGCHLD, nullptr, &before_chld);
  sigaction(SIGPIPE, nullptr, &before_pipe);
  // Gives the reset something to undo. While SIGCHLD is ignored, exited children are reaped
  // automatically and waitpid cannot collect their status.
  signal(SIGCHLD, SIG_IGN);
  platform::reset_inherited_signal_dispositions();
  EXPECT_EQ(handler_of(SIGCHLD), SIG_DFL);
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of killing the
  // process.
  EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN);
  sigaction(SIGCHLD, &before_chld, nullptr);
  sigaction(SIGPIPE, &before_pipe, nullptr);
}

}  // namespace
}  // namespace zem::cli
