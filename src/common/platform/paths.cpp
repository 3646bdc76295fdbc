// Path rules that hold on every system.
#include "common/platform/os.h"

namespace zem::platform {

std::filesystem::path os::join_component(std::filesystem::path base, std::string_view component) {
  namespace fs = std::filesystem;
  const fs::path::string_type& text = base.native();
  // Both are tested because Windows accepts either one: a base of "C:/" gets no backslash added.
  if (!text.empty() && text.back() != fs::path::value_type('/') &&
      text.back() != fs::path::preferred_separator) {
    base += fs::path::preferred_separator;
  }
  // += appends plain text, so a component that starts with a separator does not replace `base`, as
  // it would with operator/.
  base += path_from_utf8(component);
  return base;
}

}  // namespace zem::platform
