// Private to the platform layer: the Windows command line, which holds all of
// a child's arguments in one string. Pure text, built on every system so that
// its rules are tested everywhere.
#ifndef ZEM_PLATFORM_COMMAND_LINE_H_
#define ZEM_PLATFORM_COMMAND_LINE_H_

#include <string>
#include <string_view>

namespace zem::platform {

// Appends `arg` to a command line so that the C runtime's argument parsing
// gives it back unchanged: quotes around it when it is empty or holds
// blanks or quotes, a backslash before each quote, and backslashes doubled
// where a quote follows them. A space goes before it unless `line` is empty.
void append_command_line_argument(std::u16string& line, std::u16string_view arg);

}  // namespace zem::platform

#endif  // ZEM_PLATFORM_COMMAND_LINE_H_
