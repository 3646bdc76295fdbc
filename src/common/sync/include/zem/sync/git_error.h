// The failure of one git command of the sync engine, and its two text forms.
//
// Plain values and pure functions: nothing here touches a file or the
// product home (no FatalError), and every function may be called from
// several threads at once.
#ifndef ZEM_SYNC_GIT_ERROR_H_
#define ZEM_SYNC_GIT_ERROR_H_

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zem/support/result.h"

namespace zem::sync {

// Starting git failed (for example: not on the search path).
struct SpawnFailed {
  // The system's reason, for people (ENOENT's condition when no git was
  // found on the search path). Not part of the value: it takes no part in
  // equality, the debug text or the reason text.
  std::error_code error;
  bool operator==(const SpawnFailed& /*other*/) const noexcept { return true; }
};
// The time limit passed before git's output had been collected.
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
// Git ended with a non-zero exit status.
struct Nonzero {
  // Git's standard error, decoded as UTF-8 (U+FFFD for invalid sequences),
  // untrimmed. (Not named `stderr`: that is a macro of the C library.)
  std::string stderr_text;
  bool operator==(const Nonzero&) const = default;
};
// Reading git's output or waiting for git failed.
struct Io {
  std::error_code error;
  bool operator==(const Io&) const = default;
};

// The caller asked for the stop (its std::stop_token) before git ended, or
// before a step started; git was ended as on a timeout, or never started.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

using GitError = std::variant<SpawnFailed, Timeout, Nonzero, Io, Cancelled>;

// Standard output of a successful git command (decoded and trimmed), or why
// there is none.
using GitResult = Result<std::string, GitError>;

// "SpawnFailed", "Timeout", "Nonzero { stderr: \"...\" }", "Io(...)",
// "Cancelled".
// Credentials in URLs are masked (see mask_url_credentials).
std::string debug_text(const GitError& error);

// The reason stored with a recorded failure: "spawn-failed", "timeout",
// "nonzero: <trimmed stderr>", "io: <message>", "cancelled". Credentials
// are masked.
std::string reason_text(const GitError& error);

// Replaces the user-information part of every URL ("scheme://user:pw@host")
// with "***", leaving the rest of the text unchanged.
std::string mask_url_credentials(std::string_view text);

}  // namespace zem::sync

#endif  // ZEM_SYNC_GIT_ERROR_H_
