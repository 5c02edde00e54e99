#pragma once
// The deployment steps use the one archive reader of the foundation layer.
#include "foundation/archives.hpp"

namespace agent::patchService {

using foundation::archive_kind;
using foundation::ArchiveError;
using foundation::ArchiveKind;
using foundation::installer_file_problem;
using foundation::make_installer_executable;
using foundation::set_permission;
using foundation::strip_archive_suffix;
using foundation::unpack_archive;
using foundation::UnpackResult;

}  // namespace agent::patchService
