#pragma once
// Version ordering by platform, the missing-patch decision and the server's latest package
// list (packageInfo.csv in the agent home).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/csv.hpp"
#include "model/agent.hpp"
#include "model/linux_patch.hpp"

namespace agent::patchService {

using model::linux_patch;

// Positive when `required` is newer than `installed`: Debian ordering on the Debian family,
// RPM ordering of the whole texts on the Red Hat and SUSE families, nothing elsewhere.
// Throws (DebVersionError, RpmError) on a version the ordering cannot read.
std::optional<int> version_compare(model::Agent& context, linux_patch::Text required,
                                   linux_patch::Text installed);

// Patch ids of the offered rows newer than the installed package of the same name: in
// installed-list order, then file order; on Ubuntu, Debian, Pardus and Mint only the newest
// row of each name, in name order. Empty when either list is absent. Failures are logged.
std::vector<std::int64_t> check_version(
    model::Agent& context, const std::optional<std::vector<linux_patch>>& installed,
    const std::optional<std::vector<linux_patch>>& package_info);

// The newest row of a non-empty list; the earliest wins among equal versions. Throws what
// version_compare throws.
linux_patch get_latest_version(model::Agent& context,
                               const std::vector<linux_patch>& package_objects);

// Downloads the server's latest package list into packageInfo.csv; true when it was stored.
// Without a successful answer the earlier file, if any, stays in place.
bool get_latest_package_info(model::Agent& context);

// Replaces packageInfo.csv with the bytes as they stand (temporary file, then rename).
bool write_package_info(model::Agent& context, std::string_view filedata);

// Rows of packageInfo.csv as records; header rows and rows of fewer than five cells are
// skipped. Empty when the file is missing.
std::vector<linux_patch> get_package_info(model::Agent& context);
// The same, only the rows whose name is that of an installed package: what check_version can
// use of the list, read without holding the rest.
std::vector<linux_patch> get_package_info(model::Agent& context,
                                          const std::vector<linux_patch>& installed);

using foundation::csv::parse_csv;

}  // namespace agent::patchService
