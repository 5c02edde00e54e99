#pragma once
// Unpacking of downloaded archives (zip, tar, gzip- and bzip2-compressed tar, plain gzip) into
// a deployment's folder, and the permission walk that follows it.
//
// Archives come from outside, so nothing may land outside the folder: a member whose path is
// absolute or climbs out with "..", and a symbolic or hard link that points outside, are not
// written; nothing is written through a link (every folder on the way is opened without
// following links); owners, set-id and sticky bits are never restored; devices, fifos and
// sockets are skipped.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::patchService {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// seven_zip is never chosen by a path's ending: only the macOS scanner asks for it.
enum class ArchiveKind { zip, tar, tar_gz, tar_bz2, gz, seven_zip };

// The kind by the path's ending, ignoring case: ".zip"; ".tar.gz", ".tgz"; ".tar.bz2",
// ".tbz", ".tbz2"; ".tar"; ".gz" (one compressed file). Nothing for any other path.
std::optional<ArchiveKind> archive_kind(std::string_view path);

// The path less its archive ending ("x.tar.gz" -> "x", "X.ZIP" -> "X"); unchanged when
// archive_kind gives nothing.
std::string strip_archive_suffix(std::string_view path);

struct UnpackResult {
  std::size_t written = 0;  // members written (folders included)
  std::size_t refused = 0;  // members left out because they would leave the folder, or links
};

// Unpacks archive (read as kind) into folder, which must exist. A plain ".gz" file becomes one
// file named like the archive without ".gz". Throws ArchiveError when the archive cannot be
// read or nothing at all was written.
UnpackResult unpack_archive(const std::string& archive, ArchiveKind kind,
                            const std::string& folder);

// Sets mode on folder and, when recursive, on every file and folder below it. Symbolic links
// are neither followed nor changed. Throws ArchiveError when folder cannot be walked.
void set_permission(const std::string& folder, unsigned mode, bool recursive);

}  // namespace agent::patchService
