#pragma once
// Files of the upgrade (build, update script, service definitions) are written whole: a
// temporary file in the same folder with the final mode, flushed, then renamed over the
// target. A file left from before never lends its owner or mode to the new one.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace agent::upgrade {

// Throws std::runtime_error naming the path and the system's reason; the old file, if any,
// stays whole.
void write_file_whole(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace agent::upgrade
