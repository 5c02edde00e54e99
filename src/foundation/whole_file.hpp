#pragma once
// Whole-file writes with a mode fixed at creation: the bytes go to a temporary file in the
// target's folder that already has the final mode, are flushed, then renamed over the target.
// A reader never sees a half-written file, and a secret never sits in a file others can read.
#include <string>
#include <string_view>

#include <sys/types.h>

namespace agent::foundation {

// Replaces path with bytes, mode `mode` whatever an earlier file had. Throws
// std::runtime_error (with the path and the system's reason) and leaves the old file in place
// on any failure.
void write_whole_file(const std::string& path, std::string_view bytes, mode_t mode);

// The whole content of path. Throws std::runtime_error when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace agent::foundation
