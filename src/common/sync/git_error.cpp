#include "zem/sync/git_error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/support/text.h"

namespace zem::sync {
namespace {

bool is_ascii_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_scheme_char(char c) noexcept {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

// Where the authority of a URL ends. Deliberately few stop characters: one
// that ends the authority too early would leave a password unmasked.
bool ends_authority(char c) noexcept {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

// True when a URL scheme ends just before `pos` (the position of "://").
bool scheme_precedes(std::string_view text, std::size_t pos) noexcept {
  std::size_t begin = pos;
  while (begin > 0 && is_scheme_char(text[begin - 1])) --begin;
  // A scheme starts with a letter; digits or signs glued before it ("1https")
  // do not stop the URL from being recognised.
  while (begin < pos && !is_ascii_alpha(text[begin])) ++begin;
  return begin < pos;
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  constexpr std::string_view kSeparator = "://";
  constexpr std::string_view kMask = "***";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this index is already in `out`
  std::size_t search = 0;
  while (true) {
    const std::size_t sep = text.find(kSeparator, search);
    if (sep == std::string_view::npos) break;
    const std::size_t authority = sep + kSeparator.size();
    // Searching on from here, not from the authority's end, also finds a URL
    // whose scheme is glued to the end of this authority ("a@h://u:p@host").
    search = authority;
    if (!scheme_precedes(text, sep)) continue;
    std::size_t end = authority;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos && at > 0) {
      out.append(text.substr(copied, authority - copied));
      out.append(kMask);
      copied = authority + at;  // the '@' and the host stay
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string debug_text(const GitError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SpawnFailed>) {
          return "SpawnFailed";
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return "Timeout";
        } else if constexpr (std::is_same_v<T, Nonzero>) {
          // Masked before escaping, so that line breaks still end a URL.
          return "Nonzero { stderr: " + quote_escaped(mask_url_credentials(e.stderr_text)) + " }";
        } else if constexpr (std::is_same_v<T, Cancelled>) {
          return "Cancelled";
        } else {
          return "Io(" + mask_url_credentials(io_error_debug_text(e.error)) + ")";
        }
      },
      error);
}

std::string reason_text(const GitError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SpawnFailed>) {
          return "spawn-failed";
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return "timeout";
        } else if constexpr (std::is_same_v<T, Nonzero>) {
          return "nonzero: " + mask_url_credentials(trim_unicode_white_space(e.stderr_text));
        } else if constexpr (std::is_same_v<T, Cancelled>) {
          return "cancelled";
        } else {
          return "io: " + mask_url_credentials(io_error_display_text(e.error));
        }
      },
      error);
}

}  // namespace zem::sync
