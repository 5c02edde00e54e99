/*
 * Replaces each "{}" pair in a command template with the patch folder, copying every other
 * character unchanged.
 */
#include "foundation/command_constants.hpp"

namespace agent::foundation::command_constants {

std::string fill_command_template(std::string_view command_template, std::string_view patch_dir) {
  std::string out;
  out.reserve(command_template.size() + 2 * patch_dir.size());
  for (std::size_t i = 0; i < command_template.size(); ++i) {
    if (command_template[i] == '{' && i + 1 < command_template.size() &&
        command_template[i + 1] == '}') {
      out += patch_dir;
      // Skips the closing brace; a lone "{" or "}" is copied as it is.
      ++i;
    } else {
      out += command_template[i];
    }
  }
  return out;
}

}  // namespace agent::foundation::command_constants
