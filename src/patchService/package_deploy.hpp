#pragma once
// Package deployment by file type: Debian and RPM packages, macOS installer packages and disk
// images, shell scripts, archives, and any other installer run by the server's command line
// ("$PKGPATH" in it stands for the file's path). The path is never put into a line as text: it
// reaches the shell as the variable PKGPATH of the child's environment.
#include <optional>
#include <string>

#include "foundation/errors.hpp"
#include "model/db_schema.hpp"
#include "patchService/installers.hpp"

namespace agent::model {
class Agent;
}

namespace agent::patchService {

// The command for a script or other file: the server's line unchanged when it names a ".sh"
// script, else with each "$PKGPATH" made a quoted reference to the variable PKGPATH (one word
// wherever it stands, single quotes included); without a line, the file itself ("${PKGPATH}").
// The command is run with PKGPATH set to file_path. Makes the file executable for everybody.
std::string get_command_for_script_file(const std::string& file_path,
                                        const std::optional<std::string>& command_line);

bool install_deb(model::Agent& context, model::Package& row, const std::string& file_path);
bool install_rpm(model::Agent& context, model::Package& row, const std::string& file_path);
bool install_pkg(model::Agent& context, model::Package& row, const std::string& file_path);
bool install_dmg(model::Agent& context, model::Package& row, const std::string& file_path);

// Unpacks the archive at file_path into its folder, again while the result is an archive,
// and gives the path less its archive endings (case ignored). The folder's files then get
// mode 0755. A failure (after one error line) when an archive cannot be unpacked or holds
// nothing that can be written, with that line as its reason.
foundation::Result<std::string> extract_file(const std::string& file_path);

// Writes the disk-image install script to script_path.
void create_dmg_installer(const std::string& script_path);
// Writes the disk-image script to the agent home unless an identical one is there; gives its
// path. Throws when it cannot be written.
std::string prepare_dmg_installer(const model::Agent& context);

// The first logged-in user whose "who" line holds filter; empty when nobody is logged in.
std::string get_login_user(const std::string& filter);
// The owner of the macOS console.
std::string get_current_user_mac();

}  // namespace agent::patchService
