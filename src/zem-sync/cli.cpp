/*
 * Turns the arguments of zem-sync into one Command and carries it out: prints a help text, the
 * version or the stored sync record, or hands a pull to run_pull. run() is the outermost layer and
 * turns exceptions into a message and an exit status; run_command() parses first and acts only on
 * arguments that parsed whole. The parsers return a UsageError rather than print, so that
 * run_command() reports each of them in one form. Status checks its work tree, then the zem home,
 * and only then loads the record. The text helpers further down serve the suggestions, the
 * messages and the JSON output.
 */
#include "zem-sync/cli.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "zem-sync/commands.h"
#include "zem-sync/status_text.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings_json.h"
#include "zem/support/fatal_error.h"
#include "zem/support/result.h"
#include "zem/sync/failure_record.h"
#include "zem/sync/last_pull.h"
#include "zem/sync/pull.h"

#ifndef ZEM_VERSION
#error "ZEM_VERSION must be defined by the build"
#endif

namespace zem::cli {
namespace {

// Printed as it stands for the whole help. Options and exit statuses are told again in kPullHelp
// and kStatusHelp, and the parsers accept options independently of these texts, so a change to one
// of them has to be carried through by hand.
constexpr std::string_view kHelp =
    R"(Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE
       zem-sync status [--json] [WORK_TREE]
       zem-sync help [COMMAND] | -h | --help
       zem-sync -V | --version

Keeps a work tree of zem's data up to date with its git remote "origin".

Commands:
  pull     Bring WORK_TREE up to date with NAME on origin: abort a rebase
           that an earlier pull (or another tool) left, put local changes
           into git's stash, fetch NAME and rebase the checked-out branch
           onto origin/NAME, where a conflict keeps the local side. The
           stash is never applied back: `git -C WORK_TREE stash pop` does.
           Without --branch, NAME is the branch WORK_TREE has checked out.
           Then says what came from origin, what was replayed and stashed.
  status   Show the stored sync record: state, failures in a row, the last
           failure and its reason, when the next attempt is due. With a
           WORK_TREE, also when its last pull ended and how (a failed
           fetch, which the record does not count, included), and when a
           pull of it last succeeded.
  help     Show this help, or with a COMMAND that command's help.

Options:
  --branch NAME   the branch of origin to pull (pull)
  --json          print one JSON object instead of text (pull, status)
  -h, --help      show this help and exit
  -V, --version   show the version and exit

On a terminal, pull shows the running step and its seconds on standard
error. Ctrl+C (SIGINT), SIGTERM or SIGHUP stop it: git is ended and
nothing is recorded.

The record is the "sync" member of settings.json in the zem home: ZEM_HOME
when set, else the platform's default location.

Exit status:
  0    done
  1    the pull failed, or the branch to pull could not be told, or the
       thread that bounds each git command could not be started
  2    a usage error, or no usable zem home: nothing was run
  3    standard output could not be written: when it is closed, nothing
       was run; otherwise the pull has run (zem-sync status tells)
  4    the pull succeeded, but its outcome could not be recorded
  130  stopped by Ctrl+C (SIGINT); 143 by SIGTERM; 129 by SIGHUP or the
       console closing: nothing was recorded
)";

// Reached by "pull --help", "pull -h" and "help pull" alike; run_command() picks it by
// ShowHelp::command.
constexpr std::string_view kPullHelp =
    R"(Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE

Bring WORK_TREE up to date with NAME on origin: abort a rebase that an
earlier pull (or another tool) left, put local changes (untracked files
too) into git's stash, fetch NAME and rebase the checked-out branch onto
origin/NAME, where a conflict keeps the local side. The stash is never
applied back: `git -C WORK_TREE stash pop` does. Without --branch, NAME is
the branch WORK_TREE has checked out (while a rebase is stopped there, the
branch being rebased). Then says what came from origin, what was replayed
and stashed, and on a failure git's own lines and a hint.

Options:
  --branch NAME   the branch of origin to pull
  --json          print one JSON object instead of text
  -h, --help      show this help and exit

On a terminal, the running step and its seconds show on standard error.
Ctrl+C (SIGINT), SIGTERM or SIGHUP stop the pull: git is ended and nothing
is recorded.

Exit status: 0 done; 1 the pull failed, or the branch to pull could not be
told; 2 a usage error, or no usable zem home: nothing was run; 3 standard
output could not be written; 4 the pull succeeded, but its outcome could
not be recorded; 130, 143, 129 stopped by SIGINT, SIGTERM, SIGHUP.
)";

// The counterpart for status. The JSON it promises is put together in run_status(): the stored
// members first, then those of the work tree.
constexpr std::string_view kStatusHelp =
    R"(Usage: zem-sync status [--json] [WORK_TREE]

Show the stored sync record: state, failures in a row, the last failure and
its reason, when the next attempt is due, the back-off, the rebases that
pulls aborted. The record is the "sync" member of settings.json in the zem
home: ZEM_HOME when set, else the platform's default location.

With a WORK_TREE, also its last pull, as the pull wrote it down in the
repository: when it ended, how (succeeded; failed at which step and why, a
failed fetch included, which the record does not count; stopped; gave up
waiting for another pull), and when a pull of it last succeeded.

Options:
  --json          print the record as one JSON object, as it is stored
                  (with a WORK_TREE, its last pull too)
  -h, --help      show this help and exit

Exit status: 0 done; 2 a usage error (WORK_TREE no git work tree), or no
usable zem home; 3 standard output could not be written.
)";

// Holds the bare sentence; print_usage_error() adds the program's name and the pointer to --help.
// Arguments echoed in it go through quote_bytes() first.
struct UsageError {
  std::string message;
};

// The whole help, or one command's ("pull", "status").
struct ShowHelp {
  // Empty for the whole help. A view, so the parsers set it from literals, which outlive any
  // argument list.
  std::string_view command;
};
struct ShowVersion {};
struct Status {
  bool json = false;
  std::optional<std::string> work_tree;
};
using Command = std::variant<ShowHelp, ShowVersion, Pull, Status>;

// Both the words that "help COMMAND" accepts and the candidates for a suggestion. parse() compares
// with its own literals, so a new command needs a branch there as well as an entry here.
constexpr std::array<std::string_view, 3> kCommands = {"pull", "status", "help"};
// Candidates for an unknown option that stands where a command is expected, as in "zem-sync
// --versoin".
constexpr std::array<std::string_view, 4> kGlobalOptions = {"--help", "-h", "--version", "-V"};
// Used for suggestions alone: parse_pull() recognises its options by itself, and an option missing
// here still works but is never suggested.
constexpr std::array<std::string_view, 4> kPullOptions = {"--branch", "--json", "--help", "-h"};
constexpr std::array<std::string_view, 3> kStatusOptions = {"--json", "--help", "-h"};

// " (did you mean "x"?)" when a candidate is close to `word`.
std::string did_you_mean(std::string_view word, std::span<const std::string_view> candidates) {
  // "--brnach=main" is checked by its name.
  const std::string_view name = word.substr(0, word.find('='));
  // The result is appended to a finished clause, hence the leading "; " below and the empty string
  // when nothing is close.
  const std::optional<std::string> match = closest_match(name, candidates);
  if (!match) return {};
  return "; did you mean " + quote_bytes(*match) + "?";
}

// The message quotes the argument whole, value included, while the suggestion goes by the name:
// "--brnach=main" is one swap away from "--branch" and gets that suggested.
UsageError unknown_option(std::string_view arg, std::string_view command,
                          std::span<const std::string_view> options) {
  return {"unknown option " + quote_bytes(arg) + " for " + std::string(command) +
          did_you_mean(arg, options)};
}

// Reads left to right and stops at the first error. Options and the WORK_TREE may come in either
// order; after "--" each argument counts as a WORK_TREE, so a directory named "--json" can be
// given.
Result<Command, UsageError> parse_pull(const std::vector<std::string>& args) {
  Pull pull;
  // Kept apart from the string's being empty, so that a missing WORK_TREE and one given as "" (a
  // quoted shell variable that is unset) get different messages.
  bool have_work_tree = false;
  bool options_done = false;
  // args[0] is the command word itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--branch" || arg.rfind("--branch=", 0) == 0)) {
      // Tested before the value is read, so a second --branch is refused in both spellings, even
      // with the same NAME.
      if (pull.branch) return Err{UsageError{"--branch given twice"}};
      if (arg == "--branch") {
        if (i + 1 == args.size()) return Err{UsageError{"--branch needs a branch NAME"}};
        // Takes the next argument whatever it looks like: in "--branch --json" the NAME is
        // "--json". The increment keeps the loop from reading it again as an option or a
        // WORK_TREE.
        pull.branch = args[++i];
      } else {
        pull.branch = arg.substr(std::string_view("--branch=").size());
      }
      // Both spellings meet here, so an empty NAME from "--branch=" passes through the same check
      // as any other.
      if (!sync::is_valid_branch_name(*pull.branch)) {
        return Err{UsageError{quote_bytes(*pull.branch) + " is not a valid branch name"}};
      }
    } else if (!options_done && arg == "--json") {
      // Repeating --json changes nothing, unlike --branch, where two values could disagree.
      pull.json = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short for this test and is taken as a WORK_TREE. The branch must follow
      // those of the known options, or it would swallow them.
      return Err{unknown_option(arg, "pull", kPullOptions)};
    } else if (have_work_tree) {
      return Err{
          UsageError{"unexpected argument " + quote_bytes(arg) + " (pull takes one WORK_TREE)"}};
    } else {
      pull.work_tree = arg;
      have_work_tree = true;
    }
  }
  if (!have_work_tree) return Err{UsageError{"pull needs a WORK_TREE"}};
  if (pull.work_tree.empty()) return Err{UsageError{"the WORK_TREE is empty"}};
  return Command{std::move(pull)};
}

// Same reading order and "--" rule as parse_pull(), but the WORK_TREE may be left out; the
// optional itself tells "not given" from "given as empty".
Result<Command, UsageError> parse_status(const std::vector<std::string>& args) {
  Status status;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--json") {
      status.json = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return Err{unknown_option(arg, "status", kStatusOptions)};
    } else if (status.work_tree) {
      return Err{UsageError{"unexpected argument " + quote_bytes(arg) +
                            " (status takes at most one WORK_TREE)"}};
    } else {
      status.work_tree = arg;
    }
  }
  // Only a WORK_TREE that was given and is empty is an error; without one, status shows the record
  // alone.
  if (status.work_tree && status.work_tree->empty()) {
    return Err{UsageError{"the WORK_TREE is empty"}};
  }
  return Command{std::move(status)};
}

// "help" and "help help" both give the whole help; a word that is no command is an error and not a
// reason to show the general text.
Result<Command, UsageError> parse_help(const std::vector<std::string>& args) {
  if (args.size() > 2) return Err{UsageError{"help takes at most one COMMAND"}};
  if (args.size() == 2 && args[1] != "help" &&
      std::find(kCommands.begin(), kCommands.end(), args[1]) == kCommands.end()) {
    return Err{
        UsageError{"unknown command " + quote_bytes(args[1]) + did_you_mean(args[1], kCommands)}};
  }
  if (args.size() == 2 && (args[1] == "pull" || args[1] == "status")) {
    return Command{ShowHelp{args[1] == "pull" ? "pull" : "status"}};
  }
  return Command{ShowHelp{}};
}

// Help is looked for before anything else is judged, so "pull --bogus --help" shows the help of
// pull instead of an error. That also holds where -h stands in the place of an option's value, as
// in "pull --branch -h".
Result<Command, UsageError> parse(const std::vector<std::string>& args) {
  if (args.empty()) return Err{UsageError{"missing command"}};
  for (const std::string& arg : args) {
    // What follows "--" is an operand, so a work tree named "-h" after it does not ask for help.
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      // "pull --help" shows the help of pull.
      const std::string& first = args.front();
      if (first == "pull" || first == "status") {
        return Command{ShowHelp{first == "pull" ? "pull" : "status"}};
      }
      return Command{ShowHelp{}};
    }
  }
  const std::string& first = args.front();
  if (first == "--version" || first == "-V") {
    // A --help among the further arguments has already won above; anything else after --version is
    // refused.
    if (args.size() > 1) return Err{UsageError{first + " takes no arguments"}};
    return Command{ShowVersion{}};
  }
  if (first == "pull") return parse_pull(args);
  if (first == "status") return parse_status(args);
  if (first == "help") return parse_help(args);
  // Told apart from an unknown command only to choose the noun and the candidates: "-v" is
  // compared with the global options, "pul" with the commands.
  if (first.size() > 1 && first[0] == '-') {
    return Err{
        UsageError{"unknown option " + quote_bytes(first) + did_you_mean(first, kGlobalOptions)}};
  }
  return Err{UsageError{"unknown command " + quote_bytes(first) + did_you_mean(first, kCommands)}};
}

}  // namespace

// Tells whether the directory that holds the settings file exists; the file itself may be missing.
// On nullopt the message has been written, and the caller only has to return its exit status.
std::optional<std::filesystem::path> usable_settings_path(std::ostream& err) {
  std::filesystem::path path = settings_store::settings_path();
  // The overload with an error code answers false where the directory is missing or cannot be
  // examined, instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(path.parent_path(), ec)) return path;
  err << "zem-sync: the zem home " << quote_bytes(platform::path_to_utf8_lossy(path.parent_path()))
      << " is not a directory; nothing was run\n";
  return std::nullopt;
}

namespace {

// The work tree that `status` was given, checked as `pull` checks its own,
// and a git work tree: a pull of anything else records nothing to show.
struct StatusWorkTree {
  // As the person typed it; both the text and the JSON show this form, not a resolved path.
  std::string argument;
  // Empty is a normal answer, not a failure: status still succeeds, and last_pull_json() turns it
  // into null.
  std::optional<sync::LastPull> last;
};

// Needs a non-empty argument, which parse_status() ensures. run_status() adds no message of its
// own on nullopt and returns kExitUsage.
std::optional<StatusWorkTree> status_work_tree(const std::string& argument, std::ostream& err) {
  const std::optional<std::filesystem::path> work_tree = existing_work_tree(argument, err);
  if (!work_tree) return std::nullopt;
  if (!sync::pull_state_file(*work_tree)) {
    print_usage_error(err, "work tree " + quote_bytes(argument) +
                               " is not a git work tree: name the directory that holds its .git");
    return std::nullopt;
  }
  return StatusWorkTree{argument, sync::last_pull(*work_tree)};
}

// An outcome's word in --json.
std::string_view outcome_json_name(sync::LastPull::Outcome outcome) noexcept {
  using Outcome = sync::LastPull::Outcome;
  // Scripts read these words, so they stay as they are even if an enumerator is renamed;
  // kCancelled, for one, is "stopped". Without a default label, a compiler that checks switches
  // over enums can point out a new enumerator.
  switch (outcome) {
    case Outcome::kSucceeded:
      return "succeeded";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kCancelled:
      return "stopped";
    case Outcome::kPullInProgress:
      return "pull-in-progress";
    case Outcome::kRecoveryBlocked:
      return "recovery-blocked";
    case Outcome::kDied:
      return "died";
    case Outcome::kOther:
      break;
  }
  return "other";
}

// Absent values become null and their keys stay, so a reader can rely on all five members whenever
// the object is there. Both arms of each conditional are wrapped in Json because they need a
// common type.
nlohmann::ordered_json last_pull_json(const std::optional<sync::LastPull>& last) {
  using Json = nlohmann::ordered_json;
  if (!last) return nullptr;
  return Json{
      {"ended", sync::format_timestamp(last->ended)},
      {"outcome", outcome_json_name(last->outcome)},
      {"step", last->step ? Json(step_json_name(*last->step)) : Json(nullptr)},
      {"reason", last->reason.empty() ? Json(nullptr) : Json(last->reason)},
      {"last_success",
       last->last_success ? Json(sync::format_timestamp(*last->last_success)) : Json(nullptr)}};
}

// Returns kExitUsage when the work tree or the home is unusable, before anything is written to
// `out`.
int run_status(const Status& status, std::ostream& out, std::ostream& err) {
  // As pull does: the work tree is checked before the home.
  std::optional<StatusWorkTree> work_tree;
  if (status.work_tree) {
    work_tree = status_work_tree(*status.work_tree, err);
    if (!work_tree) return kExitUsage;
  }
  const std::optional<std::filesystem::path> settings_path = usable_settings_path(err);
  if (!settings_path) return kExitUsage;
  const settings_store::SyncSettings record = settings_store::load_sync_settings();
  // The record below is then the default one; the person learns why.
  if (settings_store::why_settings_unreadable() == settings_store::SettingsUnreadable::kUtf16) {
    // Goes to `err`, so that with --json standard output still holds one JSON object; the exit
    // status stays kExitOk.
    err << "zem-sync: " << printable(platform::path_to_utf8_lossy(*settings_path))
        << " is UTF-16 text, which zem does not read; save it as UTF-8 (the record below is the "
           "default one)\n";
  }
  if (status.json) {
    nlohmann::ordered_json printed = {{"version", kJsonVersion}};
    // Kept in a variable because items() only refers to its object: looping over the items() of a
    // temporary would read it after its end.
    const nlohmann::ordered_json stored = settings_store::encode_sync_settings(record);
    // ordered_json keeps the order of insertion, so "version" stays first and the record's members
    // follow as they were encoded.
    for (const auto& [name, value] : stored.items()) printed[name] = value;
    // Added within version 1, after the record's members.
    if (work_tree) {
      printed["work_tree"] = work_tree->argument;
      printed["last_pull"] = last_pull_json(work_tree->last);
    }
    out << json_text(printed) << '\n';
    return kExitOk;
  }
  // Whole seconds, taken once, so that the record and the last pull are described as of the same
  // moment.
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  out << status_text(record, platform::path_to_utf8_lossy(*settings_path), now, system_utc_offset);
  if (work_tree)
    out << last_pull_text(work_tree->last, work_tree->argument, now, system_utc_offset);
  return kExitOk;
}

// Help and version return before any home or work tree is looked at, so they work on a machine
// where zem has none.
int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const Session& session) {
  Result<Command, UsageError> parsed = parse(args);
  if (!parsed) {
    print_usage_error(err, parsed.error().message);
    return kExitUsage;
  }
  // Refers into `parsed`, as do the pointers from get_if below; `parsed` must live until the
  // command has run.
  const Command& command = parsed.value();
  if (const auto* help = std::get_if<ShowHelp>(&command)) {
    if (help->command == "pull") {
      out << kPullHelp;
    } else if (help->command == "status") {
      out << kStatusHelp;
    } else {
      out << kHelp;
    }
    return kExitOk;
  }
  if (std::holds_alternative<ShowVersion>(command)) {
    out << "zem-sync " << ZEM_VERSION << '\n';
    return kExitOk;
  }
  if (const auto* pull = std::get_if<Pull>(&command)) return run_pull(*pull, out, err, session);
  // std::get cannot throw here: the three other alternatives have returned above.
  return run_status(std::get<Status>(command), out, err);
}

// Plain ASCII on purpose: std::tolower depends on the locale and is undefined for negative char
// values, which bytes of UTF-8 can be. Other bytes come back unchanged.
char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Edits that turn `a` into `b`: insertions, deletions, substitutions and
// swaps of two neighbours, each counting one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits from the first i bytes of `a` to the first j of `b`; each cell
  // needs only cells above or to the left, so filling row by row suffices. Bytes are compared, not
  // characters, so one non-ASCII letter can count as several edits.
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  // The borders: i bytes become nothing by i deletions, and nothing becomes j bytes by j
  // insertions.
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // In order: delete from `a`, insert from `b`, or keep or substitute the last byte.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours builds on the cell two back in both directions, hence the bounds.
      // "plul" to "pull": at i = 3, j = 3 the pairs "lu" and "ul" cross, giving d[1][1] + 1 = 1
      // where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string fatal_error_sentence(const FatalError& error) {
  const std::string reason = error.error() ? io_error_display_text(error.error()) : "";
  switch (error.about()) {
    case FatalError::About::kHome: {
      if (!error.path().empty()) {
        return "the zem home " + quote_escaped(platform::path_to_utf8_lossy(error.path())) +
               " could not be created: " + reason;
      }
      // "XDG_DATA_HOME or HOME must be set: NotPresent": the part that a
      // person acts on.
      const std::string what = error.what();
      return "there is no zem home: set ZEM_HOME, or " + what.substr(0, what.find(": ")) +
             " must be set";
    }
    case FatalError::About::kWatchdog:
      return "git cannot be run: the thread that bounds its time could not be started: " + reason;
    case FatalError::About::kOther:
      break;
  }
  return error.what();
}

// Indents by two and leaves non-ASCII text readable, but writes the control characters U+0080 to
// U+009F as escapes, since a terminal may act on them. A JSON reader gets the same strings either
// way.
std::string json_text(const nlohmann::ordered_json& json) {
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw, and a stray byte in a stored reason would cost the whole output.
  const std::string dumped =
      json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    // Zero after the last byte, which the range test below rejects.
    const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0U;
    // Only inside strings: the dump is valid UTF-8, where 0xC2 always leads.
    if (static_cast<unsigned char>(dumped[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::array<char, 8> escape{};
      std::snprintf(escape.data(), escape.size(), "\\u%04x", next);
      out += escape.data();
      // Skips the second byte, which the escape already stands for.
      ++i;
    } else {
      out += dumped[i];
    }
  }
  return out;
}

// Writes `message` as it is; callers quote whatever part of it came from the command line.
void print_usage_error(std::ostream& err, std::string_view message) {
  err << "zem-sync: " << message << " (see zem-sync --help)\n";
}

// Returns the nearest candidate or nullopt. A match but for case ends the search at once, even
// after a near miss was noted.
std::optional<std::string> closest_match(std::string_view word,
                                         std::span<const std::string_view> candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const std::string_view candidate : candidates) {
    // "-v" for "-V": a difference of case alone is always close enough.
    if (word.size() == candidate.size() &&
        std::equal(word.begin(), word.end(), candidate.begin(),
                   [](char x, char y) { return ascii_lower(x) == ascii_lower(y); })) {
      return std::string(candidate);
    }
    // The limit grows with the candidate: "status" allows two edits (4 < 6), "pull" one (2 < 4,
    // but 4 is not below 4), and a two-byte option none (2 is not below 2), so "-h" and "-V" are
    // found by case alone.
    const std::size_t distance = edit_distance(word, candidate);
    // Two edits at most, and fewer than half the candidate: "pu" is not
    // taken for "pull", nor "-x" for "-h".
    if (distance == 0 || distance > 2 || 2 * distance >= candidate.size()) continue;
    // Strictly smaller, so of two equally close candidates the earlier in the list wins.
    if (!best || distance < best_distance) {
      best = std::string(candidate);
      best_distance = distance;
    }
  }
  return best;
}

// Exceptions derived from std::exception end here as one line on `err`. Their text passes through
// printable() first, as it may hold names from outside the program.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Session& session) {
  try {
    return run_command(args, out, err, session);
  } catch (const FatalError& e) {
    err << "zem-sync: " << printable(fatal_error_sentence(e)) << '\n';
    // The home was usable and the pull under way: a failed pull, not a
    // usage error.
    if (e.about() == FatalError::About::kWatchdog) return kExitPullFailed;
  } catch (const std::exception& e) {
    err << "zem-sync: unexpected error: " << printable(e.what()) << '\n';
  }
  return kExitUsage;
}

}  // namespace zem::cli
