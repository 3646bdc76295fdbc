/*
 * Looks through git directories for lock files and temporary files that an ended git may have
 * left, without running git or removing anything. present_leftovers() finds them by name, using
 * locks_in() for each directory; old_temp_objects() goes by name and age. Finding a file does not
 * prove that it is stale: callers compare modification times and ask
 * repository_maintenance_running() before they remove one. Directories that cannot be read count
 * as empty, so the functions report what they could see.
 */
#include "common/sync/recovery/leftovers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync/git_files.h"

namespace zem::sync::internal {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Directly in a git directory, and below it.
constexpr std::string_view kOwnLocks[] = {"index.lock",       "HEAD.lock",
                                          "ORIG_HEAD.lock",   "REBASE_HEAD.lock",
                                          "AUTO_MERGE.lock",  "CHERRY_PICK_HEAD.lock",
                                          "packed-refs.lock", "MERGE_MSG.lock"};
// It lies one level down, where the flat directory read in locks_in() does not reach, so it is
// looked up by its path.
constexpr const char* kNestedLocks[] = {"refs/stash.lock"};

// A symbolic link is not followed and so is not regular; a path that cannot be examined gives
// false too.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// substr() cuts the count to what is there, so a shorter s simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check must come first: for a shorter s the subtraction would wrap around and substr()
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A git directory's own leftovers: the fixed names, the ref locks and the
// stash's temporary index locks.
void locks_in(const fs::path& dir, const std::vector<std::string>& refs, bool fixed_names_only,
              std::vector<fs::path>& out) {
  // One read of the directory finds the names that lie in it, fewer system
  // calls than a look at each.
  std::error_code ec;
  // The error_code forms do not throw; a missing directory, or an error on the way, ends the walk
  // with what was found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ends_with(name, ".lock")) continue;
    const bool fixed =
        std::find(std::begin(kOwnLocks), std::end(kOwnLocks), name) != std::end(kOwnLocks);
    const bool stash_index = !fixed_names_only && starts_with(name, "index.stash.");
    std::error_code type_error;
    // type_error is kept apart from ec, so an entry that vanishes meanwhile does not end the walk.
    if ((fixed || stash_index) && it->is_regular_file(type_error)) out.push_back(it->path());
  }
  for (const char* name : kNestedLocks) {
    fs::path path = dir / name;
    if (is_regular(path)) out.push_back(std::move(path));
  }
  // A ref name is a path below the directory: "refs/heads/a" is looked up as "refs/heads/a.lock".
  for (const std::string& ref : refs) {
    fs::path path = dir / platform::path_from_argument(ref + ".lock");
    if (is_regular(path)) out.push_back(std::move(path));
  }
}

}  // namespace

std::vector<fs::path> present_leftovers(const fs::path& own_git_dir, const fs::path& common_git_dir,
                                        const std::vector<std::string>& refs, bool with_temp_files,
                                        bool fixed_names_only) {
  std::vector<fs::path> found;
  locks_in(own_git_dir, refs, fixed_names_only, found);
  // In the main work tree both directories are the same, and a second look would list each lock
  // twice.
  if (common_git_dir != own_git_dir) locks_in(common_git_dir, refs, fixed_names_only, found);
  if (with_temp_files && !fixed_names_only) {
    std::error_code ec;
    for (fs::directory_iterator it(common_git_dir / "objects" / "pack", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if ((starts_with(name, "tmp_") || ends_with(name, ".keep")) && is_regular(it->path())) {
        found.push_back(it->path());
      }
    }
  }
  return found;
}

std::vector<fs::path> old_temp_objects(const fs::path& common_git_dir,
                                       Clock::time_point older_than) {
  std::vector<fs::path> found;
  // A file whose time cannot be read counts as not old, and so is kept.
  const auto old = [&](const fs::path& path) {
    const std::optional<Clock::time_point> t = modified_at(path);
    return t && *t < older_than;
  };
  std::error_code ec;
  const fs::path objects = common_git_dir / "objects";
  for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Loose objects lie in directories named by two hex digits, such as "objects/3f". Apart from
    // "pack", other names, such as "info", are passed over.
    const bool fanout = name.size() == 2;
    if (!fanout && name != "pack") continue;
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend;
         f.increment(inner)) {
      const std::string file = f->path().filename().string();
      const bool temp = fanout ? starts_with(file, "tmp_obj_") : starts_with(file, "tmp_");
      // The time is read last, for the few files whose names match.
      if (temp && is_regular(f->path()) && old(f->path())) found.push_back(f->path());
    }
  }
  return found;
}

bool repository_maintenance_running(const fs::path& common_git_dir) {
  if (is_regular(common_git_dir / "objects" / "maintenance.lock")) return true;
  const std::optional<std::string> line = read_first_line(common_git_dir / "gc.pid");
  if (!line) return false;
  std::uint32_t pid = 0;
  // from_chars() stops at the first character that is no digit, so "1234 host" gives 1234. A line
  // that does not start with a number counts as no gc.
  const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), pid);
  if (ec != std::errc()) return false;
  // Named with the host that runs it; another host's gc is not seen here,
  // and a gc.pid of a gc that ended stays until the next one.
  return platform::process_identity(pid).has_value();
}

std::optional<Clock::time_point> modified_at(const fs::path& file) {
  return platform::file_modified_time(file);
}

}  // namespace zem::sync::internal
