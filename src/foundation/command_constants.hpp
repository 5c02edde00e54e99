#pragma once
// Package-manager command templates. Each has two "{}" places that both receive the same
// patch folder; the caller passes the folder already shell-quoted.
#include <string>
#include <string_view>

namespace agent::foundation::command_constants {

// Offline: only repositories whose id ends in "-zntv".
inline constexpr std::string_view CMD_BEFORE_PATCH_YUM_DEPENDENCY_RESOLVER =
    "sudo yum install --assumeno --downloadonly --downloaddir={} --disablerepo=* "
    "--enablerepo=*-zntv {}/*.rpm";

// Two blanks before the second place, as the command has always been written.
inline constexpr std::string_view CMD_YUM_DOWNLOAD_FROM_NET =
    "sudo yum install --downloadonly --downloaddir={}  {}/*.rpm";

// Puts patch_dir into every "{}" of the template.
std::string fill_command_template(std::string_view command_template, std::string_view patch_dir);

}  // namespace agent::foundation::command_constants
