#pragma once
// The server's own package repository file ("server-zntv.repo"), installed in the system's
// repository folder before each scan on the Red Hat and SUSE families with the server's
// address put in place of its placeholder.
#include <string>
#include <string_view>

#include "model/agent.hpp"

namespace agent::patchService {

inline constexpr std::string_view kServerUrlPlaceholder = "enter_server_url_here";

// The address the repository file names: the base address (server_url without its final
// "/api") without a port ("https://10.0.0.5:8443/api" -> "https://10.0.0.5").
std::string repo_server_address(std::string_view server_url);

// Downloads the file and installs it; without a successful answer the earlier file stays.
void get_server_repo_file(model::Agent& context);

// Installs filedata with every placeholder replaced, in one atomic write: "/etc/zypp/repos.d/"
// on openSUSE and SUSE, "/etc/yum.repos.d/" elsewhere. True when the file was written.
bool save_repo_etc(model::Agent& context, std::string_view filedata);
bool save_repo_etc_yum(model::Agent& context, std::string_view filedata);
bool save_repo_etc_zypp(model::Agent& context, std::string_view filedata);

}  // namespace agent::patchService
