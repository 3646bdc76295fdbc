/*
 * Quotes one argument, holding back each run of backslashes until what follows decides their
 * number.
 */
#include "common/platform/command_line.h"

namespace zem::platform {

void append_command_line_argument(std::u16string& line, std::u16string_view arg) {
  if (!line.empty()) line.push_back(u' ');
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(u'"');
  std::size_t backslashes = 0;
  for (const char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Two backslashes before a quote become five: four for themselves, one for the quote.
      line.append(backslashes * 2 + 1, u'\\');
    } else {
      line.append(backslashes, u'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // The closing quote follows these, so they double too.
  line.append(backslashes * 2, u'\\');
  line.push_back(u'"');
}

}  // namespace zem::platform
