#pragma once
// The Go runtime and the executor kept in the CMDB store.
#include <optional>
#include <string>

#include "cmdb/cmdb.hpp"
#include "foundation/json_text.hpp"

namespace agent::cmdb::runtime {

// "mac" on macOS, "unix" elsewhere, then the architecture: the two path segments of the
// download requests.
std::string platform_segments(const model::Agent& agent);

// The Go version in use: the agent's go (with the store's environment), else the store's own
// go command; nothing when neither answers.
std::optional<std::string> installed_go_version(const std::string& store,
                                                const Environment& environment,
                                                foundation::loggers::Logger& log);

// Downloads the runtime archive and swaps a freshly unpacked go/ in. Throws when the download
// fails or names no file; a failed unpack is logged and keeps the old tree.
void update_go_runtime(model::Agent& agent, const std::string& store,
                       foundation::loggers::Logger& log);

// The executor that matches checksum: the stored one, or a download verified before it is
// moved into place; nothing when none matches. Without a checksum (no version details from the
// server) a fresh download is used unchecked, with a warning line.
std::optional<std::string> verified_executor(model::Agent& agent, const std::string& store,
                                             const std::optional<std::string>& checksum,
                                             foundation::loggers::Logger& log);

// Unpacks archive (with the bounded reader of downloads) into a new folder inside store and,
// when that succeeded and the archive held go/, puts that tree in place of store/go. False
// (logged) otherwise.
bool unpack_runtime(const std::string& archive, const std::string& store,
                    foundation::loggers::Logger& log);

}  // namespace agent::cmdb::runtime
