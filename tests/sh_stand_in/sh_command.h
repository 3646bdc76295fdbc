// The parts of the tests' stand-in sh.exe that do not need Windows: reading
// its own command line, reading the one simple command it runs, and quoting
// that command's words for the Microsoft C runtime.
//
// git for Windows starts the helpers of its local transport through a shell,
// as `sh -c "git-upload-pack '<path>'"` (and receive-pack), and quotes that
// shell's command line for the MSYS2 runtime. The stand-in runs exactly one
// simple command and refuses everything else.
#ifndef ZEM_TESTS_SH_STAND_IN_SH_COMMAND_H_
#define ZEM_TESTS_SH_STAND_IN_SH_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "zem/support/result.h"

namespace zem::testing::sh {

// Splits a process command line as the MSYS2 runtime does for the quoting
// git uses: words are separated by spaces and tabs; a double-quoted part may
// hold white space, and inside it "\\" stands for one backslash and "\"" for
// a double quote, while any other backslash is kept; outside double quotes
// every character is kept as it is. The program name is the first word.
std::vector<std::string> split_msys2_command_line(std::string_view line);

// Reads a shell command that must be one simple command: words made of
// plain characters, backslash escapes, '...' and "..." parts, and the word
// "$@", which becomes the given positional parameters, one word each.
// Anything else (pipes, lists, redirections, expansions, globs, comments,
// assignments, reserved words, an empty command) is refused with a message.
Result<std::vector<std::string>, std::string> parse_simple_command(
    std::string_view script, const std::vector<std::string>& positional);

// From the stand-in's own arguments (program name first) to the words of
// the command to run: only `sh -c COMMAND [NAME [ARG...]]` is accepted,
// where NAME is $0 and the ARGs are "$@".
Result<std::vector<std::string>, std::string> command_to_run(const std::vector<std::string>& argv);

// One word quoted so that the Microsoft C runtime of the program started
// reads it back unchanged; words without white space or quotes stay as they
// are.
std::string quote_for_ms_crt(std::string_view word);

// The command line for the program: each word quoted, joined by spaces.
std::string ms_crt_command_line(const std::vector<std::string>& words);

}  // namespace zem::testing::sh

#endif  // ZEM_TESTS_SH_STAND_IN_SH_COMMAND_H_
