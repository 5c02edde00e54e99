#pragma once
// The macOS upgrade: after InstallAssistant.pkg has placed an "Install macOS ..." application
// in /Applications, its startosinstall program runs with the console user's password on
// standard input. The password comes from the password application, which the console user
// answers and which leaves it in a file; the file is deleted as soon as it has been read.
// The password is never logged, stored or put on a command line.
#include <optional>
#include <string>

#include "model/db_schema.hpp"

namespace agent::patchService {

// Runs the upgrade; appends the row's result texts. False when no upgrade application or
// program is found, no password was entered, the program could not start or exited non-zero.
// Throws (without the password in the text) when the upgrade ran out of its time (the row's
// timeout minutes, 600 s when not above 0) or the password file could not be read.
bool upgrade_mac_os(model::Patch& row);

// Starts the password application, if it is installed, and waits until it exits, at most
// kPasswordWaitSeconds. False when it had to be stopped or could not start.
bool open_ask_password();

// The password the application left for user (first at the user's container, then at
// root's), or nothing when neither file exists. The file is deleted once read. Throws when
// the file cannot be read or holds no valid base64 text.
std::optional<std::string> read_password_mac(const std::string& user);

// With decode set: the line less its first 6 and last 2 characters, trimmed and base64
// decoded (standard alphabet). Without it: the line unchanged. Throws on text that is not
// base64.
std::string get_pass_text(const std::string& line, bool decode);

void remove_password_file(const std::string& path);

// Places (built through the system root).
inline constexpr char kApplicationsFolder[] = "/Applications";
inline constexpr char kPasswordProgram[] =
    "/opt/Zentrova/agent_service/VadoduvoZer.app/Contents/MacOS/VadoduvoZer";
inline constexpr char kUserPasswordFile[] =
    "/Users/{}/Library/Containers/com.zentrova.VadoduvoZer.VadoduvoZer/Data/Documents/pass.log";
inline constexpr char kRootPasswordFile[] =
    "/var/root/Library/Containers/com.zentrova.VadoduvoZer.VadoduvoZer/Data/Documents/pass.log";

// Longest wait for the console user to answer the password application.
inline constexpr double kPasswordWaitSeconds = 600;
// Tests shorten the wait; 0 or less restores kPasswordWaitSeconds.
void set_password_wait_seconds(double seconds);

}  // namespace agent::patchService
