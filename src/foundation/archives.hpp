#pragma once
// Unpacking of downloaded archives (zip, tar, gzip- and bzip2-compressed tar, plain gzip, 7z)
// into a folder, the permission walk that follows it, and the check an installer makes before
// it touches a file in its folder.
//
// Archives come from outside, so nothing may land outside the folder: a member whose path is
// absolute or climbs out with "..", a hard link that points outside or at a symbolic link, and a
// symbolic link that resolves outside (judged by what is on disk, the links already written
// included) are not written; nothing is written through a link; a link never replaces an
// entry nor is replaced; owners, set-id and sticky bits are never restored; devices, fifos and
// sockets are skipped. Unpacking stops, and removes what it wrote, before it would leave less
// than a tenth of the file system's space or inodes free.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/loggers.hpp"

namespace agent::foundation {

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

// Bounds on what one archive may ask of the unpacker. No real package comes near them; an
// archive that goes past one is refused whole, with the bound in the error's text.
struct UnpackLimits {
  std::size_t entries = 250000;  // members read
  // Bytes of one link's target: the kernel refuses a longer one anyway.
  std::size_t link_target_bytes = 4095;
  // Steps (path components) taken while judging one link, those of the links it goes through
  // included; this also bounds how deep the walk goes.
  std::size_t link_steps = 4096;
  // Folder opens and link steps for the whole archive, which bounds its time.
  std::size_t total_steps = 16000000;
};

// A stop request (SIGTERM) ended the unpacking; what it wrote is gone again.
class UnpackStopped : public ArchiveError {
 public:
  using ArchiveError::ArchiveError;
};

struct UnpackResult {
  std::size_t written = 0;  // members written (folders included)
  std::size_t refused = 0;  // members left out because they would leave the folder, or links
};

// Share of the file system (space and inodes) that unpacking always leaves free.
inline constexpr double kUnpackKeepFree = 0.10;

// Unpacks archive (read as kind) into folder, which must exist. A plain ".gz" file becomes one
// file named like the archive without ".gz". Throws ArchiveError, saying why, when the archive
// cannot be read, nothing at all was written (the first refusal then gives the reason), a
// member's path would be longer than a path may be (PATH_MAX, the folder included), the
// archive goes past one of limits, or the file system would run short; UnpackStopped when a
// stop is requested. Whatever this call wrote is removed again before it throws. Refused
// members are logged to log (the deployment log when null). Judging a link costs time linear
// in its target's length, whatever the depth it stands at.
UnpackResult unpack_archive(const std::string& archive, ArchiveKind kind,
                            const std::string& folder, loggers::Logger* log = nullptr,
                            const UnpackLimits& limits = {});

// Sets mode on folder and, when recursive, on every file and folder below it. Symbolic links
// are neither followed nor changed. Throws ArchiveError when folder cannot be walked.
void set_permission(const std::string& folder, unsigned mode, bool recursive);

// Why path may not be opened, changed or run by an installer working in folder: it must name a
// regular file below folder, reached through real folders only, with no link on the way or at
// its end. Nothing when it may.
std::optional<std::string> installer_file_problem(const std::string& folder,
                                                  const std::string& path);

// Adds the execute bits to the regular file path below folder without following any link.
// Throws ArchiveError with the reason when path is no such file or its mode cannot change.
void make_installer_executable(const std::string& folder, const std::string& path);

}  // namespace agent::foundation
