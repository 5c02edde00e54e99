#pragma once
// Fetching a deployment's files into its command folder (agent home + "swresource/" + command
// id), the per-file verdict of a patch (package information on the Red Hat and SUSE
// families, dependency files elsewhere) and the package-check summary.
//
// Files stream to a hidden temporary name and appear under their own name only once complete
// (foundation::rest_client::download_to_file), so a file found in the folder is whole and is
// not fetched again. Names from the server never leave the folder: a name that is empty, ".",
// "..", or holds "/" or a NUL byte is refused.
#include <optional>
#include <string>

#include "foundation/constants.hpp"
#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}

namespace agent::patchService {

using foundation::constants::DependencyResult;

// True when every file the patch needs is in place. On failure the row's patch_status holds
// the verdict of the last file examined. A walk that fetched nothing on a package-info
// platform succeeds only when every file's package is installed at the offered version or a
// newer one; otherwise it fails with PackageNotFound (some package is not installed) or
// NotApplicable.
bool download(model::Agent& context, model::Patch& row);

// True when every file of the package row was fetched; stops at the first failure.
bool download_package_files(model::Agent& context, model::Package& row);

// Fetches one file reference into the command folder and records it in the row's file set
// (not for dependency files). A file already in the folder counts as fetched and is recorded
// when the set lacks it. Zip, tar and tar.gz files are unpacked into the folder (ending
// compared without case). False when the fetch failed. Throws when the reference's filePath
// value is not base64 or an archive cannot be unpacked (the walk then fails).
bool download_file(model::Agent& context, const std::string& reference, model::Deployment& row,
                   bool dependency = false);

// The reference with the base64 text after "filePath=" decoded (when "filePath=" is not at
// the very start). Throws std::invalid_argument on text that is not base64 or not UTF-8.
std::string get_ascii_filename(const std::string& reference);

// The local file name of a reference: the last "/" component of the percent-decoded file
// path (the decoded filePath value, or the reference without its query), blanks turned into
// "_" when asked. Nothing when that name is not safe. Throws like get_ascii_filename.
std::optional<std::string> local_file_name(const std::string& reference,
                                           bool replace_blanks = true);

// Package information check of one file (package-info platforms); writes the entry's
// "result" text into the row's urlpkginfo map.
DependencyResult validate_pkg_info(model::Agent& context, const std::string& reference,
                                   model::Patch& row);

// Fetches the dependency files listed in pkgurlmap (when dependency_map is set); always
// Installed.
DependencyResult check_dependency(model::Agent& context, const std::string& reference,
                                  model::Patch& row);

// The "result" texts of the package information map joined with ", ".
std::string get_pkg_result(model::Patch& row);

// "\\" on "windows", "/" elsewhere.
std::string give_me_file_splitter(const model::Agent& context);

}  // namespace agent::patchService
