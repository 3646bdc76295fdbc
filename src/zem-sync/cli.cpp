#include "zem-sync/cli.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/settings_store/settings_document.h"
#include "common/settings_store/sync_settings.h"
#include "common/support/fatal_error.h"
#include "common/support/text.h"
#include "common/sync/git_error.h"
#include "common/sync/git_runner.h"
#include "common/sync/pull.h"
#include "zem-sync/status_text.h"

#ifndef ZEM_VERSION
#error "ZEM_VERSION must be defined by the build"
#endif

namespace zem::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelp =
    R"(Usage: zem-sync pull [--branch NAME] WORK_TREE
       zem-sync status [--json]
       zem-sync --help | --version

Keeps a work tree of zem's data up to date with its git remote "origin".

Commands:
  pull     Bring WORK_TREE up to date with NAME on origin: abort a rebase
           that an earlier pull left, put local changes in git's stash,
           fetch NAME and rebase the checked-out branch onto origin/NAME.
           Without --branch, NAME is the branch WORK_TREE has checked out.
  status   Show the stored sync record: state, failures in a row, the last
           failure and its reason, when the next attempt is due.

Options:
  --branch NAME   the branch of origin to pull (pull)
  --json          print the record in its stored JSON form (status)
  -h, --help      show this help and exit
  --version       show the version and exit

The record is the "sync" member of settings.json in the zem home: ZEM_HOME
when set, else the platform's default location.

Exit status: 0 done, 1 the pull failed, 2 a usage error or no usable zem home.
)";

constexpr std::chrono::seconds kGitQueryTimeLimit{30};
// git writes one ref name there; anything far longer is not its file.
constexpr std::uintmax_t kMaxHeadNameBytes = 4096;

struct UsageError {
  std::string message;
};

struct ShowHelp {};
struct ShowVersion {};
struct Pull {
  std::optional<std::string> branch;
  std::string work_tree;
};
struct Status {
  bool json = false;
};
using Command = std::variant<ShowHelp, ShowVersion, Pull, Status>;

UsageError unknown_option(std::string_view arg, std::string_view command) {
  return {"unknown option " + quote_escaped(arg) + " for " + std::string(command)};
}

Result<Command, UsageError> parse_pull(const std::vector<std::string>& args) {
  Pull pull;
  bool have_work_tree = false;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--branch" || arg.rfind("--branch=", 0) == 0)) {
      if (pull.branch) return Err{UsageError{"--branch given twice"}};
      if (arg == "--branch") {
        if (i + 1 == args.size()) return Err{UsageError{"--branch needs a branch NAME"}};
        pull.branch = args[++i];
      } else {
        pull.branch = arg.substr(std::string_view("--branch=").size());
      }
      if (!sync::is_valid_branch_name(*pull.branch)) {
        return Err{UsageError{quote_escaped(*pull.branch) + " is not a valid branch name"}};
      }
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return Err{unknown_option(arg, "pull")};
    } else if (have_work_tree) {
      return Err{
          UsageError{"unexpected argument " + quote_escaped(arg) + " (pull takes one WORK_TREE)"}};
    } else {
      pull.work_tree = arg;
      have_work_tree = true;
    }
  }
  if (!have_work_tree) return Err{UsageError{"pull needs a WORK_TREE"}};
  if (pull.work_tree.empty()) return Err{UsageError{"the WORK_TREE is empty"}};
  return Command{std::move(pull)};
}

Result<Command, UsageError> parse_status(const std::vector<std::string>& args) {
  Status status;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      status.json = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Err{unknown_option(arg, "status")};
    } else {
      return Err{
          UsageError{"unexpected argument " + quote_escaped(arg) + " (status takes no arguments)"}};
    }
  }
  return Command{status};
}

Result<Command, UsageError> parse(const std::vector<std::string>& args) {
  if (args.empty()) return Err{UsageError{"missing command"}};
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") return Command{ShowHelp{}};
  }
  const std::string& first = args.front();
  if (first == "--version") {
    if (args.size() > 1) return Err{UsageError{"--version takes no arguments"}};
    return Command{ShowVersion{}};
  }
  if (first == "pull") return parse_pull(args);
  if (first == "status") return parse_status(args);
  if (first.size() > 1 && first[0] == '-') {
    return Err{UsageError{"unknown option " + quote_escaped(first)}};
  }
  return Err{UsageError{"unknown command " + quote_escaped(first)}};
}

void print_usage_error(std::ostream& err, std::string_view message) {
  err << "zem-sync: " << message << " (see zem-sync --help)\n";
}

// The branch that a full ref name ("refs/heads/main") names; nullopt for
// anything else.
std::optional<std::string> local_branch_of(std::string_view ref) {
  constexpr std::string_view kBranchPrefix = "refs/heads/";
  if (ref.substr(0, kBranchPrefix.size()) != kBranchPrefix || ref.size() == kBranchPrefix.size()) {
    return std::nullopt;
  }
  return std::string(ref.substr(kBranchPrefix.size()));
}

// While a rebase that a failed pull left is stopped, HEAD is detached; the
// branch being rebased is the one that the next pull's abort returns to.
std::optional<std::string> branch_being_rebased(const fs::path& work_tree,
                                                const std::string& tree_text) {
  const sync::GitResult git_dir =
      sync::run_git_with_timeout({"-C", tree_text, "rev-parse", "--git-dir"}, kGitQueryTimeLimit);
  if (!git_dir) return std::nullopt;
  // Relative to the directory that "-C" named.
  const fs::path dir = work_tree / platform::path_from_utf8(git_dir.value());
  for (const char* marker : {"rebase-merge", "rebase-apply"}) {
    // Read as any file the product does not control: a pipe there never
    // blocks the command.
    const platform::FileRead file =
        platform::read_regular_file(dir / marker / "head-name", kMaxHeadNameBytes);
    if (file.status != platform::FileRead::Status::kOk) continue;
    return local_branch_of(std::string_view(file.bytes).substr(0, file.bytes.find('\n')));
  }
  return std::nullopt;
}

// The branch that HEAD names, or the message for why there is none.
Result<std::string, std::string> current_branch(const fs::path& work_tree) {
  const std::string tree_text = platform::path_to_utf8_lossy(work_tree);
  sync::GitResult head = sync::run_git_with_timeout(
      {"-C", tree_text, "symbolic-ref", "--quiet", "HEAD"}, kGitQueryTimeLimit);
  // The full name: "--short" gives "heads/main" where a tag "main" exists too.
  if (head) {
    if (std::optional<std::string> branch = local_branch_of(head.value()))
      return std::move(*branch);
  }
  const auto* nonzero = head ? nullptr : std::get_if<sync::Nonzero>(&head.error());
  // With --quiet, a detached HEAD is exit status 1 and nothing on stderr.
  if (head || (nonzero != nullptr && trim_unicode_white_space(nonzero->stderr_text).empty())) {
    if (std::optional<std::string> branch = branch_being_rebased(work_tree, tree_text)) {
      return std::move(*branch);
    }
    return Err{std::string("the work tree is on a detached HEAD; name the branch with --branch")};
  }
  return Err{"cannot tell the work tree's branch: " + one_line(sync::reason_text(head.error()))};
}

int run_pull(const Pull& pull, std::ostream& out, std::ostream& err) {
  const fs::path work_tree(pull.work_tree);
  std::error_code ec;
  const fs::file_status st = fs::status(work_tree, ec);
  if (st.type() == fs::file_type::none) {
    print_usage_error(err, "work tree " + quote_escaped(pull.work_tree) +
                               " cannot be examined: " + io_error_display_text(ec));
    return kExitUsage;
  }
  if (!fs::exists(st)) {
    print_usage_error(err, "work tree " + quote_escaped(pull.work_tree) + " does not exist");
    return kExitUsage;
  }
  if (!fs::is_directory(st)) {
    print_usage_error(err, "work tree " + quote_escaped(pull.work_tree) + " is not a directory");
    return kExitUsage;
  }

  std::string branch;
  if (pull.branch) {
    branch = *pull.branch;
  } else {
    Result<std::string, std::string> found = current_branch(work_tree);
    if (!found) {
      err << "zem-sync: " << found.error() << '\n';
      return kExitPullFailed;
    }
    branch = std::move(found).value();
  }

  const sync::PullResult result = sync::pull_branch(branch, work_tree);
  if (result) {
    out << "up to date with origin/" << printable(branch) << '\n';
    return kExitOk;
  }
  if (std::holds_alternative<sync::InvalidBranchName>(result.error())) {
    err << "zem-sync: " << quote_escaped(branch) << " is not a valid branch name\n";
    return kExitPullFailed;
  }
  err << "zem-sync: could not pull origin/" << printable(branch) << ": "
      << one_line(sync::reason_text(std::get<sync::GitError>(result.error()))) << '\n';
  return kExitPullFailed;
}

int run_status(const Status& status, std::ostream& out) {
  const settings_store::SyncSettings record = settings_store::load_sync_settings();
  if (status.json) {
    out << settings_store::encode_sync_settings(record).dump(
               2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << '\n';
    return kExitOk;
  }
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  out << status_text(record, platform::path_to_utf8_lossy(settings_store::settings_path()), now);
  return kExitOk;
}

int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Result<Command, UsageError> parsed = parse(args);
  if (!parsed) {
    print_usage_error(err, parsed.error().message);
    return kExitUsage;
  }
  const Command& command = parsed.value();
  if (std::holds_alternative<ShowHelp>(command)) {
    out << kHelp;
    return kExitOk;
  }
  if (std::holds_alternative<ShowVersion>(command)) {
    out << "zem-sync " << ZEM_VERSION << '\n';
    return kExitOk;
  }
  if (const auto* pull = std::get_if<Pull>(&command)) return run_pull(*pull, out, err);
  return run_status(std::get<Status>(command), out);
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    return run_command(args, out, err);
  } catch (const FatalError& e) {
    err << "zem-sync: " << e.what() << '\n';
  } catch (const std::exception& e) {
    err << "zem-sync: unexpected error: " << e.what() << '\n';
  }
  return kExitUsage;
}

}  // namespace zem::cli
