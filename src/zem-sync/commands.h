// The commands of zem-sync, for cli.cpp, which parses the arguments.
#ifndef ZEM_SYNC_CLI_COMMANDS_H_
#define ZEM_SYNC_CLI_COMMANDS_H_

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "zem-sync/cli.h"
#include "zem/support/fatal_error.h"
#include "zem/sync/pull_step.h"

namespace zem::cli {

// The "version" member of every --json object; raised when a member changes
// its meaning or goes away.
inline constexpr int kJsonVersion = 1;

struct Pull {
  std::optional<std::string> branch;
  std::string work_tree;
  bool json = false;
};

// Runs `pull` and reports what happened; returns the exit status.
int run_pull(const Pull& pull, std::ostream& out, std::ostream& err, const Session& session);

// The WORK_TREE argument as a path, when it names a directory; otherwise
// says why not as a usage error on `err` and gives nullopt (the command then
// runs nothing and exits with the usage status).
std::optional<std::filesystem::path> existing_work_tree(const std::string& argument,
                                                        std::ostream& err);

// A step's name in --json: "wait-for-lock", "abort-rebase", "stash",
// "fetch", "rebase".
std::string_view step_json_name(sync::PullStep step) noexcept;

// The JSON text of `json`, indented by two, with text that is not UTF-8
// replaced by U+FFFD and the C1 controls (U+0080 to U+009F, which JSON
// allows raw) written as \u00XX escapes: the object may well be read on a
// terminal.
std::string json_text(const nlohmann::ordered_json& json);

// settings.json's path when the zem home is a directory (made if missing);
// otherwise says so on `err` and gives nullopt: the command runs nothing
// and exits with the usage status.
std::optional<std::filesystem::path> usable_settings_path(std::ostream& err);

// A FatalError as a sentence for a person: what could not be done, where,
// and the system's reason ("the zem home \"/x\" could not be created: Not a
// directory"), rather than the library's fixed message.
std::string fatal_error_sentence(const FatalError& error);

// "zem-sync: <message> (see zem-sync --help)".
void print_usage_error(std::ostream& err, std::string_view message);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_COMMANDS_H_
