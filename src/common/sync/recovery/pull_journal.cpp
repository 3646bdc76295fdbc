/*
 * Keeps a JSON record of pulls in the common git directory, so that the next pull can clean up
 * after one that died. With the lock held, begin() heals dead pulls and announces this one;
 * before_step() notes each step, its hooks follow the git, after_step() clears up after a killed
 * one, and finish() stores the outcome. A "running" entry found under the lock is the sign of a
 * dead pull. Without the lock, finish() changes just the last outcome. The free functions read the
 * same record for waiters, rebase recovery and queries.
 */
#include "common/sync/recovery/pull_journal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/git_files.h"
#include "common/sync/recovery/leftovers.h"
#include "common/sync/recovery/state_format.h"
#include "common/sync/repository_lock.h"
#include "zem/sync/git_error.h"

namespace zem::sync::internal {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// doc is the whole record, with the entries of other work trees, so a write keeps what it did not
// change. placement is filled by state::read() and handed back to state::write().
struct PullJournal::State {
  json doc = json::object();
  state::Placement placement;
};

namespace {

// One file serves the linked work trees of a repository; work_tree_key() tells their entries
// apart.
constexpr std::string_view kStateFileName = "zem-sync-state.json";
// How often the wait for a dead pull's processes looks again.
constexpr std::chrono::milliseconds kDeadPullPoll{20};
// Temporary object files older than this are a killed git's, whoever's.
constexpr std::chrono::hours kTempObjectAge{24};
// How far a file's modification time may lag the clock that stamped a step
// (file systems take a coarse clock).
constexpr std::chrono::milliseconds kTimestampSlack{100};

// These words are stored in the record and read back by step_from_text(), and before_step() looks
// for "rebase", so a changed word no longer matches records on disk.
std::string step_text(PullStep step) {
  switch (step) {
    case PullStep::kWaitForLock:
      return "wait";
    case PullStep::kAbortRebase:
      return "abort";
    case PullStep::kStash:
      return "stash";
    case PullStep::kFetch:
      return "fetch";
    case PullStep::kRebase:
      return "rebase";
  }
  return "pull";
}

std::optional<PullStep> step_from_text(std::string_view text) {
  // Goes through step_text(), so both directions share one table. A new PullStep must be added to
  // this list, or its word reads back as nullopt.
  for (const PullStep step : {PullStep::kWaitForLock, PullStep::kAbortRebase, PullStep::kStash,
                              PullStep::kFetch, PullStep::kRebase}) {
    if (step_text(step) == text) return step;
  }
  return std::nullopt;
}

// The last outcome as written, from a pull's result.
json outcome_json(const PullResult& result, std::optional<PullStep> failed_step,
                  Clock::time_point now, const json& previous) {
  json out = json::object();
  out["ended_ms"] = state::to_ms(now);
  std::string outcome = "succeeded";
  std::string reason;
  if (!result) {
    const PullError& error = result.error();
    if (const auto* git = std::get_if<GitError>(&error)) {
      // A stopped pull also arrives as a GitError, and is told apart here.
      outcome = std::holds_alternative<Cancelled>(*git) ? "cancelled" : "failed";
      reason = reason_text(*git);
    } else if (const auto* busy = std::get_if<PullInProgress>(&error)) {
      outcome = "pull-in-progress";
      reason = "pull-in-progress: " + platform::path_to_utf8_lossy(busy->lock_file);
    } else if (const auto* blocked = std::get_if<RecoveryBlocked>(&error)) {
      outcome = "recovery-blocked";
      reason = platform::path_to_utf8_lossy(blocked->path) + ": " + blocked->detail;
    } else if (const auto* branch = std::get_if<InvalidBranchName>(&error)) {
      outcome = "other";
      reason = "invalid-branch-name: " + branch->branch;
    } else {
      outcome = "other";
      // std::get throws if the error is of a type that none of the branches above handles, so a
      // new kind of PullError needs its own branch.
      reason = "invalid-work-tree: " +
               platform::path_to_utf8_lossy(std::get<InvalidWorkTree>(error).path);
    }
  }
  out["outcome"] = outcome;
  if (failed_step) out["step"] = step_text(*failed_step);
  // JSON text must be UTF-8, which git's messages and file names need not be; by default
  // nlohmann's dump() throws on other bytes.
  out["reason"] = decode_utf8_lossy(reason);
  if (result) {
    out["last_success_ms"] = state::to_ms(now);
  } else if (previous.is_object() && previous.contains("last_success_ms")) {
    // Carried over so that a failure does not wipe it: a success at 1000 ms and a failure at 2000
    // ms give ended_ms 2000 and last_success_ms 1000.
    out["last_success_ms"] = previous["last_success_ms"];
  }
  return out;
}

json action_json(const RecoveryAction& action) {
  // Indexed by the value of RecoveryAction::Kind, so the order must follow the enum's.
  static constexpr const char* kKinds[] = {"removed", "kept-aside", "saved-work",
                                           "rebuilt", "repaired",   "left-alone"};
  json out = json::object();
  out["kind"] = kKinds[static_cast<int>(action.kind)];
  out["path"] = platform::path_to_utf8_lossy(action.path);
  if (!action.commit.empty()) out["commit"] = action.commit;
  out["detail"] = decode_utf8_lossy(action.detail);
  return out;
}

json identity_json(const platform::ProcessIdentity& id) {
  return json{{"pid", id.pid}, {"start", id.start_time}, {"session", id.session}};
}

// Reads what identity_json() wrote. A missing start or session becomes 0 and is let through;
// without a pid there is no process to look for, so the result is nullopt.
std::optional<platform::ProcessIdentity> identity_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  platform::ProcessIdentity id;
  id.pid = state::get_u64(j, "pid").value_or(0) & 0xFFFFFFFFU;
  id.start_time = state::get_u64(j, "start").value_or(0);
  id.session = state::get_u64(j, "session").value_or(0) & 0xFFFFFFFFU;
  if (id.pid == 0) return std::nullopt;
  return id;
}

// A process of this git (itself, or one of its session) that still runs.
std::optional<std::uint32_t> live_process_of(const platform::ProcessIdentity& git) {
  // The git itself is tried first. Once it has ended, a child left in its session may still be
  // writing to the repository.
  if (platform::is_running(git)) return git.pid;
  // Only a session that git leads is its own: read before git had made it
  // (a start that forks rather than vforks returns before the child's
  // setsid), the session is its caller's, whose members are no git of ours.
  if (git.session != git.pid) return std::nullopt;
  return platform::live_process_in_session(git.session);
}

// Names a work tree within the shared record. The main one is "."; with common "/r/.git", own
// "/r/.git/worktrees/a" gives "worktrees/a". A directory outside the common one goes by its full
// path. Paths are compared as text, without looking at the disk.
std::string work_tree_key(const fs::path& own, const fs::path& common) {
  if (own == common) return ".";
  const fs::path rel = own.lexically_relative(common);
  if (rel.empty() || *rel.begin() == "..") return platform::path_to_utf8_lossy(own);
  return rel.generic_string();
}

// Rounds down and changes unit at two of the next: 119 gives "119 s", 120 "2 min", 7200 "2 h" and
// 172800 "2 days". A time in the future shows as "0 s".
std::string age_text(Clock::duration age) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (s < 120) return std::to_string(std::max<long long>(s, 0)) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  if (s < 172800) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

// "refs/heads/<b>" that HEAD names; nullopt for a detached or unreadable
// HEAD.
std::optional<std::string> head_branch_ref(const fs::path& own_git_dir) {
  std::optional<std::string> ref = symbolic_head(own_git_dir);
  if (!ref || ref->rfind("refs/heads/", 0) != 0) return std::nullopt;
  return ref;
}

}  // namespace

std::optional<fs::path> state_file_path(const fs::path& work_tree) {
  // Derived from the lock's path, so a directory without a pull lock path has no record either.
  const std::optional<fs::path> lock = pull_lock_path(work_tree);
  if (!lock) return std::nullopt;
  return lock->parent_path() / std::string(kStateFileName);
}

// Waiters call this without the lock, so the answer is a snapshot. It can be nullopt while the
// lock is held, since begin() mostly leaves the first write to before_step().
std::optional<LockHolder> recorded_holder(const fs::path& state_file) {
  const json doc = state::read(state_file);
  // After a restart the same pid may belong to some other process, so a holder from another boot
  // counts as none.
  if (!state::from_this_boot(doc) || !doc.contains("holder")) return std::nullopt;
  const json& h = doc["holder"];
  std::optional<platform::ProcessIdentity> id = identity_from(h);
  if (!id) return std::nullopt;
  LockHolder holder;
  holder.process = *id;
  holder.boot_id = state::get_string(h, "boot_id").value_or("");
  holder.since = state::from_ms(state::get_i64(h, "since_ms").value_or(0));
  return holder;
}

// Gives the branch and commit that before_step() noted ahead of a rebase, which
// abort_interrupted_rebase() hands to the recovery.
std::optional<RebaseStart> recorded_rebase_start(const fs::path& work_tree) {
  const std::optional<fs::path> own = own_git_dir(work_tree);
  const std::optional<fs::path> common = common_git_dir(work_tree);
  const std::optional<fs::path> file = state_file_path(work_tree);
  if (!own || !common || !file) return std::nullopt;
  const json doc = state::read(*file);
  if (!state::from_this_boot(doc)) return std::nullopt;
  const json* entry = state::work_tree_entry(doc, work_tree_key(*own, *common));
  if (entry == nullptr) return std::nullopt;
  // The note of a pull still marked as running is tried first. "last_rebase_start" is the
  // fallback, as it outlives the erasing of "running".
  for (const char* where : {"running", "last_rebase_start"}) {
    if (!entry->contains(where)) continue;
    const json& j = (*entry)[where];
    // Under "running" the note lies one level down, while "last_rebase_start" is the note itself.
    // A running entry that had not reached its rebase holds no note, and the loop goes on to the
    // second name.
    const json& start =
        std::string_view(where) == "running" && j.is_object() && j.contains("rebase_start")
            ? j["rebase_start"]
            : j;
    const std::optional<std::string> ref = state::get_string(start, "branch_ref");
    const std::optional<std::string> commit = state::get_string(start, "commit");
    if (ref && commit) return RebaseStart{*ref, *commit};
  }
  return std::nullopt;
}

// To be called before the rebase: git detaches HEAD during one, and then there is no branch to
// name.
std::optional<RebaseStart> read_rebase_start(const fs::path& own_git_dir,
                                             const fs::path& common_git_dir) {
  const std::optional<std::string> ref = head_branch_ref(own_git_dir);
  if (!ref) return std::nullopt;
  const std::optional<std::string> commit =
      read_ref_commit(GitDirs{own_git_dir, common_git_dir}, *ref);
  if (!commit) return std::nullopt;
  return RebaseStart{*ref, *commit};
}

PullJournal::PullJournal(const fs::path& work_tree, std::string branch, bool lock_held)
    : work_tree_(work_tree),
      branch_(std::move(branch)),
      lock_held_(lock_held),
      state_(std::make_unique<State>()) {
  own_dir_ = own_git_dir(work_tree);
  // file_ stays empty, at which begin(), before_step(), after_step() and finish() record nothing,
  // so the pull still runs.
  if (!own_dir_) return;
  common_dir_ = common_git_dir_of(*own_dir_);
  // As pull_lock_path() finds it, from what is already known.
  if (!is_git_dir(*common_dir_)) return;
  file_ = *common_dir_ / std::string(kStateFileName);
  key_ = work_tree_key(*own_dir_, *common_dir_);
  // Read once at the start, since HEAD names no branch while a rebase is under way.
  head_ref_ = head_branch_ref(*own_dir_);
  state_->doc = state::read(*file_, &state_->placement);
}

PullJournal::~PullJournal() {
  // Handles a pull that leaves between begin() and finish(), as by an exception; otherwise its
  // "running" entry would make the next begin() take it for dead. When begin() gave up, began_ is
  // false and the dead pull's entry stays on disk.
  if (finished_ || !file_ || !lock_held_ || !began_) return;
  try {
    json& entry = state::work_tree_entry_for_write(state_->doc, key_);
    entry.erase("running");
    state_->doc.erase("holder");
    write();
  } catch (...) {
    // Nothing more can be done from a destructor; the next pull waits for
    // gits that have all ended by now.
  }
}

// Puts this boot's id into the record at each write, so that a reader can tell whether the pids in
// it still mean anything.
void PullJournal::write() {
  if (!file_) return;
  state_->doc["format"] = state::kFormat;
  state_->doc["boot_id"] = platform::boot_id();
  state_->doc["written_ms"] = state::to_ms(Clock::now());
  // A record that cannot be written costs the next pull its healing, not
  // this pull its run.
  (void)state::write(*file_, state_->doc, state_->placement);
}

// The order matters: drop what another boot left, wait for the gits of dead pulls, remove their
// files, report the locks that remain, sweep old temporary objects, then announce this pull. A
// return on a stop or a live git comes before anything is removed and leaves began_ false.
Result<Ok, PullError> PullJournal::begin(const std::stop_token& stop) {
  if (!file_ || !lock_held_) return Ok{};
  json& doc = state_->doc;
  const Clock::time_point now = Clock::now();
  const bool fresh = state::from_this_boot(doc);
  if (!fresh) {
    // Processes and times of another boot say nothing of this one; what
    // they left is reported like anyone else's.
    if (doc.contains("work_trees") && doc["work_trees"].is_object()) {
      for (auto& [key, entry] : doc["work_trees"].items()) {
        if (entry.is_object()) entry.erase("running");
      }
    }
    doc.erase("holder");
  }

  // Dead pulls: an entry still running while we hold the lock. Their gits
  // may still be ending (a caller killed alone: its git got SIGTERM).
  std::vector<std::string> dead;
  if (doc.contains("work_trees") && doc["work_trees"].is_object()) {
    for (auto& [key, entry] : doc["work_trees"].items()) {
      if (entry.is_object() && entry.contains("running")) dead.push_back(key);
    }
  }
  // Decides whether begin() writes the record itself at its end or leaves that to the first step.
  const bool healed_anything = !dead.empty() || !fresh;
  if (!dead.empty()) {
    // The steady clock keeps a change of the system time from cutting or stretching the wait. The
    // limit covers all dead pulls together.
    const auto give_up = std::chrono::steady_clock::now() + kDeadPullWait;
    while (true) {
      std::optional<std::pair<std::uint32_t, std::string>> live;
      for (const std::string& key : dead) {
        const json& steps = doc["work_trees"][key]["running"].value("steps", json::array());
        for (const json& step : steps) {
          // The "ended" hook sets this. An unended step without a "git" entry has no known
          // process, so there is nothing to wait for.
          if (!step.is_object() || step.value("ended", false)) continue;
          const std::optional<platform::ProcessIdentity> git =
              identity_from(step.value("git", json()));
          if (!git) continue;
          if (const std::optional<std::uint32_t> pid = live_process_of(*git)) {
            // Replaces an earlier find: one live process is enough to go on waiting, and the last
            // one found is named in the error.
            live.emplace(*pid, step.value("step", std::string("?")));
          }
        }
      }
      if (!live) break;
      if (stop.stop_requested()) return Err{PullError(GitError(Cancelled{}))};
      // The pull gives up rather than heal, since taking a lock file from under a running git
      // could damage the repository.
      if (std::chrono::steady_clock::now() >= give_up) {
        RecoveryBlocked blocked;
        blocked.reason = RecoveryBlocked::Reason::kLiveProcess;
        blocked.path = work_tree_;
        blocked.detail = "process " + std::to_string(live->first) + " (git of the " + live->second +
                         " of an earlier pull) still runs after " +
                         std::to_string(kDeadPullWait.count()) +
                         " s; the next pull tries again once it has ended";
        return Err{PullError(std::move(blocked))};
      }
      // The stop is looked at once a round, so it takes effect within about 20 ms plus one scan.
      std::this_thread::sleep_for(kDeadPullPoll);
    }
    // No git known from the dead pulls runs any more, which the removal of their files relies on.
    for (const std::string& key : dead) {
      json& entry = doc["work_trees"][key];
      json& running = entry["running"];
      const json steps = running.value("steps", json::array());
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const json& step = steps[i];
        // A git that ended by itself removed its own files.
        if (step.value("ended", false) && !step.value("killed", false)) continue;
        remove_leftovers_of(key, i, now);
      }
      // Kept for branch_refs(): a rebase cut short leaves HEAD detached, so HEAD no longer names
      // the branch whose lock may be left.
      if (key == key_ && running.contains("rebase_start")) {
        const json& start = running["rebase_start"];
        std::optional<std::string> ref = state::get_string(start, "branch_ref");
        std::optional<std::string> commit = state::get_string(start, "commit");
        if (ref && commit) dead_rebase_start_ = RebaseStart{*ref, *commit};
      }
      // Its last outcome, as far as anyone can tell.
      json ended = json::object();
      ended["ended_ms"] = state::to_ms(now);
      ended["outcome"] = "died";
      ended["step"] = running.value("step", std::string());
      ended["reason"] = "the pull ended before it could write its outcome";
      // Without this the death of one pull would wipe the time of the last success.
      if (entry.contains("last_pull") && entry["last_pull"].contains("last_success_ms")) {
        ended["last_success_ms"] = entry["last_pull"]["last_success_ms"];
      }
      // The outcome of a dead pull is written only where it ran; a live
      // pull's outcome replaces it at its end.
      entry["last_pull"] = ended;
      entry.erase("running");
    }
  }

  // Anything of git's still there is not ours to remove: said, not touched.
  const std::vector<std::string> refs = branch_refs();
  // What the first step notes before its git, unless a git runs first.
  last_scan_ = present_leftovers(*own_dir_, *common_dir_, refs, true, /*fixed_names_only=*/true);
  // Files that the healing removed are gone by now. A lock still here gets a note, because a git
  // that needs it will fail.
  for (const fs::path& file : *last_scan_) {
    if (file.extension() != ".lock") continue;
    const std::optional<Clock::time_point> modified = modified_at(file);
    RecoveryAction note;
    note.kind = RecoveryAction::Kind::kLeftAlone;
    note.path = file;
    note.detail = "left by a git that is not this pull's" +
                  (modified ? ", " + age_text(now - *modified) + " old" : std::string()) +
                  ": if no git runs in " + platform::path_to_utf8_lossy(work_tree_) + ", remove it";
    actions_.push_back(std::move(note));
  }

  // Temporary object files of killed gits, whoever's, at most once a day.
  const std::optional<std::int64_t> swept = state::get_i64(doc, "temp_swept_ms");
  // No stamp counts as due. After a sweep on Monday at 08:00, a pull on Tuesday at 07:00 skips it
  // and one at 09:00 sweeps again.
  if (!swept || now - state::from_ms(*swept) > kTempObjectAge) {
    // A running gc may be using such files. The stamp is set only after a sweep, so the next pull
    // tries again.
    if (!repository_maintenance_running(*common_dir_)) {
      for (const fs::path& file : old_temp_objects(*common_dir_, now - kTempObjectAge)) {
        // An error means that the file is still there; it is passed over without a note, and a
        // later sweep meets it again.
        if (platform::remove_file_unshared(file)) continue;
        RecoveryAction removed;
        removed.kind = RecoveryAction::Kind::kRemoved;
        removed.path = file;
        removed.detail = "a temporary object file of a git that was ended, older than a day";
        actions_.push_back(std::move(removed));
      }
      doc["temp_swept_ms"] = state::to_ms(now);
    }
  }

  std::optional<platform::ProcessIdentity> me = platform::current_process_identity();
  // Without an identity the holder has no pid, and recorded_holder() then reports none.
  json holder = me ? identity_json(*me) : json::object();
  holder["boot_id"] = platform::boot_id();
  holder["since_ms"] = state::to_ms(now);
  holder["work_tree"] = key_;
  doc["holder"] = std::move(holder);
  // From here on the destructor and finish() take "running" and "holder" out again.
  began_ = true;
  json& entry = state::work_tree_entry_for_write(doc, key_);
  entry["work_tree"] = platform::path_to_utf8_lossy(work_tree_);
  // Lets a pull in another work tree find this one's locks in remove_leftovers_of(), should this
  // pull die.
  entry["git_dir"] = platform::path_to_utf8_lossy(*own_dir_);
  // Replaces the whole entry, so no step of an earlier pull is left in the list.
  entry["running"] = json{{"since_ms", state::to_ms(now)}, {"steps", json::array()}};
  // Written with the first step's entry, before any git runs, unless
  // something was healed: that is written at once.
  if (healed_anything) write();
  return Ok{};
}

// Lists the refs whose "<ref>.lock" a pull's git may leave: the remote branch that a fetch
// updates, the branch HEAD named at the start, and the branch of a recorded rebase.
std::vector<std::string> PullJournal::branch_refs() const {
  std::vector<std::string> refs;
  refs.push_back("refs/remotes/origin/" + branch_);
  if (own_dir_) {
    if (head_ref_) refs.push_back(*head_ref_);
  }
  if (dead_rebase_start_) refs.push_back(dead_rebase_start_->branch_ref);
  const json* entry = state::work_tree_entry(state_->doc, key_);
  if (entry != nullptr && entry->contains("running") &&
      (*entry)["running"].contains("rebase_start")) {
    if (auto ref = state::get_string((*entry)["running"]["rebase_start"], "branch_ref")) {
      refs.push_back(*ref);
    }
  }
  // HEAD's branch and the rebase's are often the same one; without this its lock would be listed
  // twice.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

// To be called right before each step's git, one step at a time, as the hooks write to the last
// entry of "steps". They hold this, so the journal must outlive the run.
GitRunHooks PullJournal::before_step(const std::string& step) {
  if (!file_ || !lock_held_ || !began_) return {};
  json& entry = state::work_tree_entry_for_write(state_->doc, key_);
  json& running = entry["running"];
  // A branch whose name is not UTF-8 has no JSON text: its start goes
  // unrecorded.
  if (step == "rebase" && head_ref_ && common_dir_ && is_valid_utf8(*head_ref_)) {
    // HEAD's branch does not change during a pull before the rebase.
    if (std::optional<std::string> commit =
            read_ref_commit(GitDirs{*own_dir_, *common_dir_}, *head_ref_)) {
      const RebaseStart start{*head_ref_, *commit};
      running["rebase_start"] = json{{"branch_ref", start.branch_ref}, {"commit", start.commit}};
      // A second copy, since finish() erases "running" and the first one with it.
      entry["last_rebase_start"] = running["rebase_start"];
    }
  }
  json present = json::array();
  const std::vector<fs::path> scan =
      last_scan_ ? std::move(*last_scan_)
                 : present_leftovers(*own_dir_, *common_dir_, branch_refs(), true,
                                     /*fixed_names_only=*/true);
  // Moving the vector out leaves the optional set but its list emptied; without the reset the next
  // step would take that for its scan and note no files as present.
  last_scan_.reset();
  for (const fs::path& file : scan) present.push_back(platform::path_to_utf8_lossy(file));
  // begin() copies this into the "died" outcome if the pull does not live to write its own.
  running["step"] = step;
  running["steps"].push_back(
      json{{"step", step}, {"began_ms", state::to_ms(Clock::now())}, {"present", present}});
  // On disk before the git starts, so that if this process dies during the step the next pull
  // knows which files were there already.
  write();

  GitRunHooks hooks;
  hooks.started = [this](std::uint32_t pid) {
    // Looked up at each call, because the hook runs after before_step() has returned and its
    // references are gone.
    json& steps = state::work_tree_entry_for_write(state_->doc, key_)["running"]["steps"];
    const std::optional<platform::ProcessIdentity> id = platform::process_identity(pid);
    // Already ended (a git that exits at once): its id and session are
    // still what identifies it.
    steps.back()["git"] = identity_json(id.value_or(platform::ProcessIdentity{pid, 0, pid}));
    // Now the record names the process that a later begin() must wait for.
    write();
  };
  hooks.ended = [this](bool killed) {
    json& steps = state::work_tree_entry_for_write(state_->doc, key_)["running"]["steps"];
    steps.back()["ended"] = true;
    // Tells a git that was ended from outside, whose files after_step() removes, from one that
    // ended by itself.
    steps.back()["killed"] = killed;
    steps.back()["ended_ms"] = state::to_ms(Clock::now());
    // Written with the next entry (or the end): a git that ended by itself
    // left nothing to heal.
  };
  return hooks;
}

// Heals within the same pull, so that the next step's git does not fail on a lock left by the one
// just killed.
void PullJournal::after_step() {
  if (!file_ || !lock_held_ || !began_) return;
  json& steps = state::work_tree_entry_for_write(state_->doc, key_)["running"]["steps"];
  if (steps.empty()) return;
  const json& last = steps.back();
  if (!last.value("ended", false) || !last.value("killed", false)) return;
  // ended_ms closes the time window, as a file changed after the git's end is not its own.
  remove_leftovers_of(key_, steps.size() - 1,
                      state::from_ms(last.value("ended_ms", state::to_ms(Clock::now()))));
  // begin() skips steps that ended without being killed, so this one is not healed again if the
  // pull dies later.
  steps.back()["killed"] = false;  // healed
  write();
}

// A file is removed when it has a known name, is not in the step's "present" list and was modified
// between the step's start and until. One that fails any of these may belong to a git the user
// runs, and stays.
void PullJournal::remove_leftovers_of(const std::string& entry_key, std::size_t step_index,
                                      Clock::time_point until) {
  json& entry = state::work_tree_entry_for_write(state_->doc, entry_key);
  const json& step = entry["running"]["steps"][step_index];
  const std::optional<std::string> git_dir_text = state::get_string(entry, "git_dir");
  if (!git_dir_text || !common_dir_) return;
  const std::optional<fs::path> git_dir = platform::path_from_utf8(*git_dir_text);
  std::vector<std::string> refs = branch_refs();
  // branch_refs() looks at this work tree's entry, while entry_key may name another one with a
  // rebase of its own.
  if (entry["running"].contains("rebase_start")) {
    if (auto ref = state::get_string(entry["running"]["rebase_start"], "branch_ref")) {
      refs.push_back(*ref);
    }
  }
  std::vector<std::string> present_before;
  for (const json& p : step.value("present", json::array())) {
    if (p.is_string()) present_before.push_back(p.get<std::string>());
  }
  const Clock::time_point began = state::from_ms(step.value("began_ms", std::int64_t{0}));
  const std::string step_name = step.value("step", std::string("?"));
  const std::optional<platform::ProcessIdentity> git = identity_from(step.value("git", json()));
  if (git && live_process_of(*git)) return;  // checked again: it must be gone
  const bool maintenance = repository_maintenance_running(*common_dir_);
  for (const fs::path& file : present_leftovers(*git_dir, *common_dir_, refs, true)) {
    // The "present" list was written with the same conversion, so equal paths give equal text.
    const std::string text = platform::path_to_utf8_lossy(file);
    if (std::find(present_before.begin(), present_before.end(), text) != present_before.end()) {
      continue;
    }
    // With a step from 10:00:00.000 to 10:00:05.000 and 100 ms of slack, a file of 09:59:59.950 is
    // taken, while those of 09:59:59.850 and 10:00:05.150 are not. An unreadable time keeps the
    // file.
    const std::optional<Clock::time_point> modified = modified_at(file);
    // Timestamps of the file system lag the clock by up to a tick or two.
    if (!modified || *modified + kTimestampSlack < began || *modified > until + kTimestampSlack) {
      continue;
    }
    RecoveryAction action;
    action.path = file;
    // gc takes some of the same locks, packed-refs.lock among them, so the file may be its own.
    if (maintenance) {
      action.kind = RecoveryAction::Kind::kLeftAlone;
      action.detail = "left by the " + step_name +
                      " of a pull that was ended, kept while git's maintenance runs";
    } else if (const std::error_code ec = platform::remove_file_unshared(file)) {
      action.kind = RecoveryAction::Kind::kLeftAlone;
      action.detail = "left by the " + step_name + " of a pull that was ended, but " +
                      decode_utf8_lossy(ec.message()) + ": if no git runs in " +
                      platform::path_to_utf8_lossy(work_tree_) + ", remove it";
    } else {
      action.kind = RecoveryAction::Kind::kRemoved;
      action.detail = "left by the " + step_name + " of a pull whose git was ended";
    }
    actions_.push_back(std::move(action));
  }
}

void PullJournal::add_action(RecoveryAction action) { actions_.push_back(std::move(action)); }

void PullJournal::finish(const PullResult& result, std::optional<PullStep> failed_step) {
  // Set first, so the destructor writes nothing more even if something below throws.
  finished_ = true;
  if (!file_) return;
  if (!lock_held_) {
    // Another pull may hold the file's contents in memory; read it anew so
    // that as little as possible of it is lost.
    state_->doc = state::read(*file_, &state_->placement);
  }
  json& entry = state::work_tree_entry_for_write(state_->doc, key_);
  // Copied before the next line replaces it, as outcome_json() takes last_success_ms from it.
  const json previous = entry.value("last_pull", json::object());
  entry["last_pull"] = outcome_json(result, failed_step, Clock::now(), previous);
  // Without the lock, "running" and "holder" may belong to another pull and must stay. After a
  // begin() that gave up, the dead pull's entry stays too, for the next pull to wait on.
  if (lock_held_ && began_) {
    json recovery = json::array();
    for (const RecoveryAction& action : actions_) recovery.push_back(action_json(action));
    entry["recovery"] = std::move(recovery);
    entry.erase("running");
    state_->doc.erase("holder");
  }
  write();
}

void record_unlocked_outcome(const fs::path& work_tree, const PullResult& result,
                             std::optional<PullStep> failed_step) {
  // No begin() here, so nothing is healed. The branch is left empty because finish() looks up no
  // refs.
  PullJournal journal(work_tree, std::string(), false);
  journal.finish(result, failed_step);
}

namespace {

std::optional<LastPull> last_pull_of(const fs::path& work_tree) {
  const std::optional<fs::path> own = own_git_dir(work_tree);
  const std::optional<fs::path> common = common_git_dir(work_tree);
  const std::optional<fs::path> file = state_file_path(work_tree);
  if (!own || !common || !file) return std::nullopt;
  // The boot is not checked: unlike pids, an outcome and its times stay true after a restart.
  const json doc = state::read(*file);
  const json* entry = state::work_tree_entry(doc, work_tree_key(*own, *common));
  if (entry == nullptr || !entry->contains("last_pull")) return std::nullopt;
  const json& j = (*entry)["last_pull"];
  const std::optional<std::int64_t> ended = state::get_i64(j, "ended_ms");
  // The end time is the one field that must be there; the others have a fallback or stay unset.
  if (!ended) return std::nullopt;
  LastPull last;
  last.ended = state::from_ms(*ended);
  const std::string outcome = state::get_string(j, "outcome").value_or("other");
  using O = LastPull::Outcome;
  // A word that is not known here reads as kOther, so a record with a new outcome can still be
  // shown.
  last.outcome = outcome == "succeeded"          ? O::kSucceeded
                 : outcome == "failed"           ? O::kFailed
                 : outcome == "cancelled"        ? O::kCancelled
                 : outcome == "pull-in-progress" ? O::kPullInProgress
                 : outcome == "recovery-blocked" ? O::kRecoveryBlocked
                 : outcome == "died"             ? O::kDied
                                                 : O::kOther;
  if (const std::optional<std::string> step = state::get_string(j, "step")) {
    // An unknown word gives nullopt, the same as no step at all.
    last.step = step_from_text(*step);
  }
  last.reason = state::get_string(j, "reason").value_or("");
  if (const std::optional<std::int64_t> ok = state::get_i64(j, "last_success_ms")) {
    last.last_success = state::from_ms(*ok);
  }
  return last;
}

}  // namespace

}  // namespace zem::sync::internal

namespace zem::sync {

// A record with a value of an unexpected JSON type can make nlohmann throw; the caller then gets
// nullopt, as when no pull was recorded.
std::optional<LastPull> last_pull(const std::filesystem::path& work_tree) {
  try {
    return internal::last_pull_of(work_tree);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> pull_state_file(const std::filesystem::path& work_tree) {
  try {
    return internal::state_file_path(work_tree);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zem::sync
