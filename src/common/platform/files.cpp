// File algorithms, written once on top of the OS's file primitives: the
// bounded read of a file the product does not control, the atomic replace
// (a new file beside the target, flushed, renamed over it; written in place
// when another process holds the file so that it cannot be replaced) and the
// creation of a directory with its ancestors.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr int kTempNameAttempts = 100;

std::atomic<unsigned> temp_counter{0};

// Temporary files are "<target>.tmp-<pid>-<start>-<n>-<noise>" (hexadecimal
// start): the writer's id and start tell whether it still runs.
constexpr std::string_view kTempMark = ".tmp-";

// A name beside the target that no other process and no other attempt of
// this one uses.
std::filesystem::path temp_name_for(const std::filesystem::path& target) {
  const auto noise =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  static const std::uint64_t start = os::current_process_start();
  char suffix[128];
  std::snprintf(suffix, sizeof suffix, "%.*s%lu-%llx-%u-%llx", static_cast<int>(kTempMark.size()),
                kTempMark.data(), static_cast<unsigned long>(os::current_process_id()),
                static_cast<unsigned long long>(start), temp_counter.fetch_add(1),
                noise & 0xFFFFFFFFFFFFULL);
  std::filesystem::path temp = target;
  temp += suffix;
  return temp;
}

// The writer that a temporary file's name (what follows kTempMark) names;
// nullopt for a name that is none of ours. Names of the earlier form
// "<pid>-<n>-<noise>" give a start of 0, which matches any.
struct TempWriter {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
};
std::optional<TempWriter> temp_writer(std::string_view rest) {
  std::vector<std::uint64_t> fields;
  while (true) {
    const std::size_t dash = rest.find('-');
    const std::string_view field = rest.substr(0, dash);
    if (field.empty() || field.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    const int base = fields.empty() ? 10 : 16;
    for (const char c : field) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (digit < 0) return std::nullopt;
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    fields.push_back(value);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (fields[0] > UINT32_MAX) return std::nullopt;
  if (fields.size() == 4) return TempWriter{static_cast<std::uint32_t>(fields[0]), fields[1]};
  if (fields.size() == 3) return TempWriter{static_cast<std::uint32_t>(fields[0]), 0};
  return std::nullopt;
}

// The pauses between the attempts of an operation that another process
// holding the file stops (a reader that opens, reads and closes lets go
// within milliseconds): about 0.2 s in all, since a save may run while a
// person waits.
constexpr std::chrono::milliseconds kHeldPauses[] = {
    std::chrono::milliseconds(5), std::chrono::milliseconds(15), std::chrono::milliseconds(30),
    std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

// Runs `attempt` again while `held` says of its result that another
// process stood in the way, until the pauses are over; the last result.
template <typename Attempt, typename Held>
auto retry_while_held(const Attempt& attempt, const Held& held) {
  auto result = attempt();
  for (const auto pause : kHeldPauses) {
    if (!held(result)) break;
    std::this_thread::sleep_for(pause);
    result = attempt();
  }
  return result;
}

bool error_held_by_another(const std::error_code& ec) { return ec && os::held_by_another(ec); }

std::error_code rename_over_while_held(const std::filesystem::path& temp,
                                       const os::ReplaceTarget& target) {
  return retry_while_held([&] { return os::rename_over(temp, target); }, error_held_by_another);
}

// One read of the whole file; kBusy when another process holds it.
FileRead read_once(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  using Status = FileRead::Status;
  os::File file;
  std::uintmax_t size = 0;
  std::error_code error;
  const Status opened = os::open_regular_file(path, &file, &size, &error);
  if (opened != Status::kOk) return {opened, {}, error};
  if (size > max_bytes) return {Status::kTooLarge, {}, {}};
  FileRead read{Status::kOk, {}, {}};
  read.bytes.reserve(static_cast<std::size_t>(size));
  // Read into a fixed buffer and append what came: growing the string
  // before each read would double a large file for the final read that
  // only finds end of file.
  std::vector<char> buffer(kReadChunk);
  while (true) {
    const auto got = os::read_some(file, buffer.data(), buffer.size());
    if (const auto* ec = std::get_if<std::error_code>(&got)) {
      return {os::read_blocked_by_another(*ec) ? Status::kBusy : Status::kFailed, {}, *ec};
    }
    const std::size_t n = std::get<std::size_t>(got);
    if (n == 0) return read;
    read.bytes.append(buffer.data(), n);
    // The file may grow while it is read.
    if (read.bytes.size() > max_bytes) return {Status::kTooLarge, {}, {}};
  }
}

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) noexcept {
  try {
    return retry_while_held(
        [&] { return read_once(path, max_bytes); },
        [](const FileRead& read) { return read.status == FileRead::Status::kBusy; });
  } catch (const std::exception&) {  // bad_alloc
    return {FileRead::Status::kFailed, {}, {}};
  }
}

std::error_code replace_file_atomically(const std::filesystem::path& path,
                                        std::string_view contents) {
  auto examined = os::replace_target(path);
  if (auto* ec = std::get_if<std::error_code>(&examined)) return *ec;
  const os::ReplaceTarget target = std::get<os::ReplaceTarget>(std::move(examined));

  std::filesystem::path temp;
  os::File file;
  for (int attempt = 0; attempt < kTempNameAttempts && !file.is_open(); ++attempt) {
    temp = temp_name_for(target.file);
    const std::error_code ec = os::create_new_file(temp, target, &file);
    if (ec && !os::already_exists(ec)) return ec;
  }
  if (!file.is_open()) return os::already_exists_error();

  std::error_code ec = os::write_all(file, contents);
  if (!ec) ec = os::flush_to_disk(file);
  if (!ec) ec = os::carry_over(file, target);
  if (const std::error_code closed = file.close(); closed && !ec) ec = closed;
  if (ec) {
    os::remove_file(temp);
    return ec;
  }
  ec = rename_over_while_held(temp, target);
  if (ec && target.exists && os::held_by_another(ec)) {
    // Held so that no replace can happen: the bytes still arrive when the
    // holder lets others write, as they would with an in-place save. When
    // that fails too, the holder is what the caller needs to hear about.
    os::remove_file(temp);
    if (os::write_in_place(target, contents)) return ec;
    return {};
  }
  if (ec) {
    os::remove_file(temp);
    return ec;
  }
  os::sync_directory(target);
  return {};
}

void remove_abandoned_temp_files(const std::filesystem::path& path) noexcept {
  try {
    auto examined = os::replace_target(path);
    if (!std::holds_alternative<os::ReplaceTarget>(examined)) return;
    const std::filesystem::path target = std::get<os::ReplaceTarget>(examined).file;
    const std::optional<std::string> name = path_to_utf8(target.filename());
    if (!name) return;
    const std::string prefix = *name + std::string(kTempMark);
    const std::filesystem::path dir =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::optional<std::string> entry = path_to_utf8(it->path().filename());
      if (!entry || entry->rfind(prefix, 0) != 0) continue;
      const std::optional<TempWriter> writer =
          temp_writer(std::string_view(*entry).substr(prefix.size()));
      if (!writer || os::process_runs(writer->pid, writer->start)) continue;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      os::remove_file(it->path());
    }
  } catch (const std::exception&) {  // bad_alloc
  }
}

std::error_code replace_file_quickly(const std::filesystem::path& path, std::string_view contents) {
  os::ReplaceTarget target;
  target.file = path;
  std::filesystem::path temp;
  os::File file;
  for (int attempt = 0; attempt < kTempNameAttempts && !file.is_open(); ++attempt) {
    temp = temp_name_for(path);
    const std::error_code ec = os::create_new_file(temp, target, &file);
    if (ec && !os::already_exists(ec)) return ec;
  }
  if (!file.is_open()) return os::already_exists_error();
  std::error_code ec = os::write_all(file, contents);
  if (const std::error_code closed = file.close(); closed && !ec) ec = closed;
  if (!ec) ec = retry_while_held([&] { return os::move_file(temp, path); }, error_held_by_another);
  if (ec) os::remove_file(temp);
  return ec;
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return retry_while_held([&] { return os::move_file(from, to); }, error_held_by_another);
}

std::error_code create_directories(const std::filesystem::path& dir) {
  const std::error_code error = os::make_directory(dir);
  // Already there, or made by someone else meanwhile.
  if (!error || os::is_directory(dir)) return {};
  if (!os::parent_missing(error)) return error;
  // A root (a bare "/" or drive, or a share) is never made: the error is the
  // one for the directory below it.
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir || !parent.has_relative_path()) return error;
  if (const std::error_code above = platform::create_directories(parent); above) return above;
  const std::error_code again = os::make_directory(dir);
  if (!again || os::is_directory(dir)) return {};
  return again;
}

}  // namespace zem::platform
