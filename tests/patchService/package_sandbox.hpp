#pragma once
// Real package tools against databases inside the test folder. "dpkg" and "rpm" first on PATH
// run the machine's real programs with their root and database moved into the sandbox;
// "sudo" runs its arguments; "apt" and "apt-get" (which would reach the machine's own
// database) only record their calls, "apt-get remove NAME" purging NAME from the sandbox.
// Packages are built with the real dpkg-deb and rpmbuild.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace agent::testing {

class PackageSandbox {
 public:
  explicit PackageSandbox(const std::string& base) : base_(base) {
    std::filesystem::create_directories(dpkg_root());
    std::filesystem::create_directories(dpkg_admin() + "/updates");
    std::filesystem::create_directories(dpkg_admin() + "/info");
    write_file(dpkg_admin() + "/status", "");
    write_file(dpkg_admin() + "/available", "");
    std::filesystem::create_directories(rpm_root());
    std::filesystem::create_directories(built());
    run("/usr/bin/rpm --root=" + quote(rpm_root()) + " --initdb 2>/dev/null");
    const std::string dpkg = "/usr/bin/dpkg --root=" + dpkg_root() + " --admindir=" + dpkg_admin() +
                             " --log=/dev/null --force-not-root";
    fakes.add_script("dpkg", "exec " + dpkg + " \"$@\"");
    fakes.add_script("rpm", "case \"$1\" in -q*) exec /usr/bin/rpm --root=" + rpm_root() +
                                " \"$@\";; esac\nexec /usr/bin/rpm --root=" + rpm_root() +
                                " --nodeps --noscripts \"$@\"");
    fakes.add_script("sudo", "exec \"$@\"");
    fakes.add_script("apt", "exit 0");
    fakes.add_script("apt-get",
                     "if [ \"$1\" = remove ]; then exec " + dpkg + " --purge \"$2\"; fi\nexit 0");
  }

  std::string dpkg_root() const { return base_ + "dpkg-root"; }
  std::string dpkg_admin() const { return base_ + "dpkg-admin"; }
  std::string rpm_root() const { return base_ + "rpm-root"; }
  std::string built() const { return base_ + "built/"; }

  // A .deb of package name at version; with a conffile when asked, a postinst that fails when
  // asked. Returns its path (built/<file_name>).
  std::string build_deb(const std::string& name, const std::string& version,
                        const std::string& file_name, bool conffile = false,
                        bool failing_postinst = false) const {
    const std::string tree = base_ + "deb-tree-" + file_name;
    std::filesystem::remove_all(tree);
    write_file(tree + "/usr/share/" + name + "/version", version + "\n");
    std::string control = "Package: " + name + "\nVersion: " + version +
                          "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                          "Description: test package\n";
    write_file(tree + "/DEBIAN/control", control);
    if (conffile) {
      write_file(tree + "/etc/" + name + ".conf", "setting=1\n");
      write_file(tree + "/DEBIAN/conffiles", "/etc/" + name + ".conf\n");
    }
    if (failing_postinst) write_file(tree + "/DEBIAN/postinst", "#!/bin/sh\nexit 1\n", 0755);
    const std::string out = built() + file_name;
    run("dpkg-deb --root-owner-group --build " + quote(tree) + " " + quote(out) + " >/dev/null");
    return out;
  }

  // A noarch .rpm name-version-release; returns its path in built(). --nodeps: the check of
  // build dependencies would open the machine's rpm database.
  std::string build_rpm(const std::string& name, const std::string& version,
                        const std::string& release) const {
    const std::string top = base_ + "rpmbuild";
    const std::string spec = top + "/" + name + "-" + version + ".spec";
    write_file(spec, "Name: " + name + "\nVersion: " + version + "\nRelease: " + release +
                         "\nSummary: test\nLicense: none\nBuildArch: noarch\n%description\ntest\n"
                         "%install\nmkdir -p %{buildroot}/opt/" + name + "-" + version +
                         "\necho " + version + " > %{buildroot}/opt/" + name + "-" + version +
                         "/v\n%files\n/opt/" + name + "-" + version + "/v\n");
    run("rpmbuild -bb --quiet --nodeps --define " + quote("_topdir " + top) + " --define " +
        quote("_rpmdir " + top + "/out") + " --define '_build_id_links none' " + quote(spec) +
        " >/dev/null 2>&1");
    const std::string file = name + "-" + version + "-" + release + ".noarch.rpm";
    std::filesystem::copy_file(top + "/out/noarch/" + file, built() + file,
                               std::filesystem::copy_options::overwrite_existing);
    return built() + file;
  }

  // Runs the sandboxed dpkg (through the fake on PATH) with the arguments.
  void dpkg(const std::string& args) const { run("dpkg " + args + " >/dev/null 2>&1 || true"); }
  void rpm(const std::string& args) const { run("rpm " + args + " >/dev/null 2>&1 || true"); }

  // "Status" of a package in the sandbox, "" when it is not known.
  std::string deb_status(const std::string& name) const {
    return capture("dpkg-query --admindir=" + dpkg_admin() + " -W -f='${Status}' " + name +
                   " 2>/dev/null");
  }

  FakePrograms fakes;

  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  static std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

 private:
  std::string base_;
};

}  // namespace agent::testing
