// Pipes on Windows, and draining a child's two output pipes at once with
// overlapped reads: one reader per pipe and one wait round at a time. For a
// child in a job of its own, the reading also ends once every process of
// the job has ended and the pipes hold nothing more, even while something
// outside the job still holds a writing end.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "common/platform/os_windows.h"

namespace zem::platform {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// How often the job is asked again whether it is empty, once the child has
// ended but some process it started still runs.
constexpr DWORD kJobPollMs = 50;

std::atomic<unsigned> pipe_counter{0};

// One pipe being drained with overlapped reads. Each read goes into the
// reader's own fixed buffer and is appended to the sink when it completes:
// the buffer must stay put while the system writes into it, which a growing
// string cannot promise.
struct PipeReader {
  HANDLE* pipe = nullptr;
  std::string* sink = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::vector<char> buffer;  // kReadChunk bytes, made before the first read

  PipeReader() = default;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // Also on the way out of an exception: no read may outlive its buffer.
  ~PipeReader() {
    abandon();
    os::close_handle(event);
  }

  bool open() const { return *pipe != nullptr; }

  // The buffer and the event of an open pipe.
  std::error_code prepare() {
    if (!open()) return {};
    buffer.resize(kReadChunk);
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return os::last_error();
    return {};
  }

  // Settles a read that completed with `ok`; false with `*failure` set for
  // an error, and the pipe closed at end of file.
  bool finish(BOOL ok, DWORD got, std::error_code* failure) {
    pending = false;
    if (!ok) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
        os::close_handle(*pipe);
        return true;
      }
      if (e == ERROR_OPERATION_ABORTED) return true;
      *failure = os::win_error(e);
      return false;
    }
    sink->append(buffer.data(), got);
    return true;
  }

  // Starts reads until one is pending; false with `*failure` for an error.
  bool start(std::error_code* failure) {
    while (open() && !pending) {
      overlapped = OVERLAPPED{};
      overlapped.hEvent = event;
      ResetEvent(event);
      DWORD got = 0;
      if (ReadFile(*pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped)) {
        const BOOL ok = GetOverlappedResult(*pipe, &overlapped, &got, FALSE);
        if (!finish(ok, got, failure)) return false;
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return true;
      }
      if (!finish(FALSE, 0, failure)) return false;
    }
    return true;
  }

  // Settles the pending read that the wait reported as done.
  void complete(std::error_code* failure) {
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(*pipe, &overlapped, &got, FALSE);
    finish(ok, got, failure);
  }

  // Stops a pending read and waits until the system no longer writes into
  // the buffer; what it had read is kept.
  void cancel() {
    if (!pending) return;
    CancelIoEx(*pipe, &overlapped);
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(*pipe, &overlapped, &got, TRUE);
    std::error_code ignored;
    finish(ok, got, &ignored);
  }

  // The same, dropping what it had read; allocates nothing.
  void abandon() noexcept {
    if (!pending) return;
    CancelIoEx(*pipe, &overlapped);
    DWORD got = 0;
    GetOverlappedResult(*pipe, &overlapped, &got, TRUE);
    pending = false;
  }
};

using PipeReaders = PipeReader[2];

// Whether every process that may write to a job child's pipes has ended.
// The job holds the child and all it starts; a writing end held outside it
// belongs to a program that another thread of the host started with
// inheritance while the ends were inheritable (process_windows.cpp), which
// never writes to it. Without a job, the pipes are read to their end.
class WritersWatch {
 public:
  explicit WritersWatch(const os::Child& child)
      : process_(child.job != nullptr ? child.process : nullptr), job_(child.job) {}

  // The child's handle while it is still to be waited for, else nullptr.
  HANDLE waitable() const noexcept { return ended_ ? nullptr : process_; }
  void child_ended() noexcept { ended_ = true; }
  // While the child's descendants run after it, the job is asked again at
  // this interval.
  DWORD poll_ms(DWORD timeout) const noexcept {
    return process_ != nullptr && ended_ ? std::min(timeout, kJobPollMs) : timeout;
  }

  bool writers_gone() const noexcept {
    if (process_ == nullptr || !ended_) return false;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
      return false;
    }
    return info.ActiveProcesses == 0;
  }

 private:
  HANDLE process_;
  HANDLE job_;
  bool ended_ = false;
};

// Starts a read on each open pipe that has none pending.
std::error_code start_reads(PipeReaders& readers) {
  std::error_code failure;
  for (PipeReader& reader : readers) {
    if (!reader.start(&failure)) break;
  }
  return failure;
}

bool any_pending(const PipeReaders& readers) noexcept {
  return readers[0].pending || readers[1].pending;
}

// Waits up to `timeout` for a pending read or the child's end, then settles
// the read that is done. A wait that times out is an empty round.
std::error_code pump_io_round(PipeReaders& readers, WritersWatch& watch, DWORD timeout) {
  HANDLE events[3];
  PipeReader* waiting[2];
  DWORD count = 0;
  for (PipeReader& reader : readers) {
    if (!reader.pending) continue;
    events[count] = reader.event;
    waiting[count] = &reader;
    ++count;
  }
  const DWORD reads = count;
  if (HANDLE child = watch.waitable(); child != nullptr) events[count++] = child;
  const DWORD woke = WaitForMultipleObjects(count, events, FALSE, watch.poll_ms(timeout));
  if (woke == WAIT_TIMEOUT) return {};
  if (woke >= WAIT_OBJECT_0 + count) return os::last_error();
  if (woke - WAIT_OBJECT_0 == reads) {
    watch.child_ended();
    return {};
  }
  std::error_code failure;
  waiting[woke - WAIT_OBJECT_0]->complete(&failure);
  return failure;
}

// Once no writer is left: takes what the pipe still holds, then leaves the
// read that waits for more pending for the caller to cancel.
std::error_code take_what_is_left(PipeReader& reader,
                                  std::optional<std::chrono::steady_clock::time_point> deadline,
                                  bool* deadline_reached) {
  std::error_code failure;
  while (reader.open()) {
    if (!reader.start(&failure)) return failure;
    if (!reader.pending) break;  // end of file
    if (WaitForSingleObject(reader.event, 0) != WAIT_OBJECT_0) {
      // Bytes still in the pipe are on their way to the pending read.
      DWORD available = 0;
      if (!PeekNamedPipe(*reader.pipe, nullptr, 0, nullptr, &available, nullptr)) {
        // Broken: the last holder let go, and the read ends with that.
        if (GetLastError() != ERROR_BROKEN_PIPE) break;
      } else if (available == 0) {
        break;
      }
      const std::optional<std::int64_t> wait = os::wait_ms_until(deadline, INFINITE - 1);
      if (!wait) {
        *deadline_reached = true;
        break;
      }
      const DWORD timeout = *wait == os::kNoTimeLimit ? INFINITE : static_cast<DWORD>(*wait);
      const DWORD woke = WaitForSingleObject(reader.event, timeout);
      if (woke == WAIT_FAILED) return os::last_error();
      if (woke != WAIT_OBJECT_0) continue;  // the deadline, seen above
    }
    reader.complete(&failure);
    if (failure) return failure;
  }
  return {};
}

}  // namespace

std::error_code os::make_pipe(HANDLE* read_end, HANDLE* write_end) {
  // Anonymous pipes cannot do overlapped I/O, hence a uniquely named one.
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\zem-%lu-%u-%llu",
                  static_cast<unsigned long>(GetCurrentProcessId()), pipe_counter.fetch_add(1),
                  static_cast<unsigned long long>(GetTickCount64()));
    HANDLE server = CreateNamedPipeW(
        name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        64 * 1024, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) continue;  // name taken
      return win_error(e);
    }
    HANDLE client = CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
      const std::error_code ec = last_error();
      CloseHandle(server);
      return ec;
    }
    *read_end = server;
    *write_end = client;
    return {};
  }
  return win_error(ERROR_PIPE_BUSY);
}

HANDLE os::open_null_device(DWORD access) {
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::error_code os::drain_pipes(Child& child,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                CollectedOutput& out) {
  PipeReaders readers;
  readers[0].pipe = &child.out_read;
  readers[0].sink = &out.stdout_bytes;
  readers[1].pipe = &child.err_read;
  readers[1].sink = &out.stderr_bytes;
  std::error_code failure;
  for (PipeReader& reader : readers) {
    if (!failure) failure = reader.prepare();
  }
  WritersWatch watch(child);
  while (!failure) {
    failure = start_reads(readers);
    if (failure || !any_pending(readers)) break;  // both at end of file
    if (watch.writers_gone()) {
      for (PipeReader& reader : readers) {
        if (!failure) failure = take_what_is_left(reader, deadline, &out.deadline_reached);
      }
      out.ended_before_end_of_file = readers[0].open() || readers[1].open();
      break;
    }
    const std::optional<std::int64_t> wait = wait_ms_until(deadline, INFINITE - 1);
    if (!wait) {
      out.deadline_reached = true;
      break;
    }
    const DWORD timeout = *wait == kNoTimeLimit ? INFINITE : static_cast<DWORD>(*wait);
    failure = pump_io_round(readers, watch, timeout);
  }
  for (PipeReader& reader : readers) {
    reader.cancel();
    close_handle(reader.event);
  }
  return failure;
}

void os::close_pipes(Child& child) noexcept {
  close_handle(child.out_read);
  close_handle(child.err_read);
}

}  // namespace zem::platform
