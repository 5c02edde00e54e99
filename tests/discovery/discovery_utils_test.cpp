/*
 * Checks the discovery helpers inside a throwaway home made by TempHome, which gives each test its
 * own root folder, config.ini and log files. FakePrograms puts scripted executables on the path
 * that print fixed output and exit with a set status, and it records the arguments each one
 * received. Each test calls a helper, compares the optional result, and then searches
 * discovery.log or error.log for the exact line that was written. The command runners are tested
 * first, then network identity, then operating system and hardware facts chosen by platform
 * string.
 */
#include "discovery/discovery_utils.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/host_address.hpp"
#include "foundation/paths.hpp"
#include "support/test_env.hpp"

namespace agent::discovery {
namespace {

using agent::testing::FakePrograms;
using agent::testing::read_file;
using agent::testing::TempHome;
using agent::testing::write_file;

// ---- Command runners --------------------------------------------------------------------------

TEST(TerminalRunner, ShellFormGivesTheTripleAndLogsBothStreams) {
  // TempHome comes first so that the log files searched below belong to this test alone.
  TempHome home;
  // In shell form the whole string goes to a shell, so the ';' sequencing and the '>&2' redirect
  // work, and a nonzero exit status still yields a result.
  auto result = run_command_from_terminal("echo found; echo trouble >&2; exit 2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "found\n");
  EXPECT_EQ(result->err, "trouble\n");
  EXPECT_EQ(result->status, 2);
  // Standard output is logged to discovery.log as "Output of command <cmd> = <out>".
  EXPECT_NE(home.log("discovery.log")
                .find("Output of command echo found; echo trouble >&2; exit 2 = found\n"),
            std::string::npos);
  // Standard error goes to error.log as "Error while <cmd> as <err>" followed by a period, which
  // here comes after the captured newline.
  EXPECT_NE(
      home.log("error.log").find("Error while echo found; echo trouble >&2; exit 2 as trouble\n."),
      std::string::npos);
}

TEST(TerminalRunner, SilentFailingCommandIsStillPresentAndLogsNothing) {
  TempHome home;
  auto result = run_command_from_terminal("exit 5");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->status, 5);
  // With nothing on either stream, neither log is written, even though the status is 5. The list
  // form below logs empty output.
  EXPECT_EQ(home.log("discovery.log").find("Output of command"), std::string::npos);
  EXPECT_EQ(home.log("error.log").find("Error while exit 5"), std::string::npos);
}

TEST(TerminalRunner, ShellFormThatCannotStartGivesNothing) {
  TempHome home;
  // A working folder that does not exist keeps the child from starting. The optional is then
  // empty, and this start failure goes to discovery.log.
  EXPECT_FALSE(
      run_command_from_terminal("true", {.cwd = home.file("absent"), .timeout_seconds = {}}));
  EXPECT_NE(home.log("discovery.log").find("Error while executing command = true, error="),
            std::string::npos);
}

TEST(TerminalRunner, WorkingFolderAndTimeOutReachTheChild) {
  TempHome home;
  auto here = run_command_from_terminal("pwd -P", {.cwd = home.path(), .timeout_seconds = {}});
  ASSERT_TRUE(here);
  // canonical() is needed because pwd -P resolves symbolic links in the temporary path.
  EXPECT_EQ(here->out, std::filesystem::canonical(home.path()).string() + "\n");
  // A 0.2 second limit against a 20 second sleep still returns a result, flagged timed_out rather
  // than dropped.
  auto slow = run_command_from_terminal("sleep 20", {.cwd = {}, .timeout_seconds = 0.2});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
}

TEST(TerminalRunner, ListFormUsesNoShellAndAlwaysLogsOutput) {
  TempHome home;
  FakePrograms fakes;
  fakes.add("tool", "", 0, "warning: odd\n");
  // In list form "$(reboot)" reaches the program as literal text because no shell expands it, and
  // "a b" stays a single argument.
  auto result = run_command_from_terminal_as_list({"tool", "$(reboot)", "a b"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "warning: odd\n");
  EXPECT_EQ(fakes.calls("tool"), (std::vector<std::vector<std::string>>{{"$(reboot)", "a b"}}));
  // The logged command line puts each argument in single quotes, and output is logged even when it
  // is empty.
  EXPECT_NE(home.log("discovery.log").find("Output of command tool '$(reboot)' 'a b' = \n"),
            std::string::npos);
  // List form writes its stderr entry with the wording "Error of command".
  EXPECT_NE(home.log("error.log").find("Error of command tool '$(reboot)' 'a b' = warning: odd"),
            std::string::npos);
}

TEST(TerminalRunner, ListFormThatCannotStartGivesNothing) {
  TempHome home;
  // A program missing from PATH makes the list form return nothing. Unlike the shell form, this
  // start failure is logged to error.log.
  EXPECT_FALSE(run_command_from_terminal_as_list({"no-such-program-here", "-x"}));
  EXPECT_NE(
      home.log("error.log").find("Error while executing command = no-such-program-here -x, error="),
      std::string::npos);
}

// ---- Network identity -------------------------------------------------------------------------

TEST(IpAddress, TheProbeRouteGivesTheLocalAddress) {
  TempHome home;
  EXPECT_EQ(get_ip_addr("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(get_ip_addr("127.0.0.9"), "127.0.0.1");
  EXPECT_EQ(get_ip_addr("not-an-address"), std::nullopt);
  EXPECT_NE(home.log("error.log").find("Failed to get ip address as "), std::string::npos);
}

// A probe address without a route (here one the system cannot aim at) falls back to the host
// of server_url, the context's or config.ini's; with neither, nothing, said once.
TEST(IpAddress, WithoutAProbeRouteTheServerHostIsAsked) {
  TempHome home;
  model::Agent& context = home.agent();
  context.set_probe_address("not-an-address");
  write_file(home.file("config.ini"), "[General]\nserver_url = https://127.0.0.1:1/api\n");
  EXPECT_EQ(get_ip_addr(context), "127.0.0.1") << "from config.ini";
  context.set_serverurl("https://user@127.0.0.5:8443/api");
  EXPECT_EQ(get_ip_addr(context), "127.0.0.1") << "from the context";
  EXPECT_EQ(home.log("error.log").find("No local address"), std::string::npos);

  context.set_serverurl("https:///api");
  // An empty host leaves nothing to ask, so three calls in a row each give nullopt.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(get_ip_addr(context), std::nullopt);
  const std::string errors = home.log("error.log");
  const size_t first = errors.find("No local address, going on without one");
  ASSERT_NE(first, std::string::npos) << errors;
  // The second search starts just past the first hit, which proves the message was written only
  // once.
  EXPECT_EQ(errors.find("No local address", first + 1), std::string::npos) << "said once";
  // Found again, then lost again: said again.
  context.set_serverurl("https://127.0.0.1/api");
  EXPECT_EQ(get_ip_addr(context), "127.0.0.1");
  context.set_serverurl("https:///api");
  EXPECT_EQ(get_ip_addr(context), std::nullopt);
  EXPECT_NE(home.log("error.log").find("No local address", first + 1), std::string::npos);
}

TEST(UrlHost, IsTheHostAlone) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://server.example:8443/api", "server.example"},
      {"https://10.1.2.3/api", "10.1.2.3"},
      {"https://user:pw@10.1.2.3:9/api?x=1#y", "10.1.2.3"},
      {"https://[fd00::1]:8443/api", "fd00::1"},
      {"server.example/api", "server.example"},
      {"https:///api", ""},
      {"", ""},
  };
  // url_host drops the scheme, user info, port, path, query, fragment and IPv6 brackets. A URL
  // without a scheme still gives its host, and an empty authority gives an empty string.
  for (const Case& c : cases) EXPECT_EQ(foundation::url_host(c.url), c.host) << c.url;
}

// The key is matched without regard to case, as PROBE_ADDRESS shows. A missing file, missing key,
// empty value or duplicated [General] section falls back to the default shown in the cases.
TEST(IpAddress, ProbeAddressComesFromConfigIni) {
  TempHome home;
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string expected;
  } cases[] = {
      {"no config.ini", std::nullopt, "8.8.8.8"},
      {"no key", "[General]\nserver_url = https://x\n", "8.8.8.8"},
      {"key", "[General]\nPROBE_ADDRESS = 127.0.0.1\n[Configuration]\n", "127.0.0.1"},
      {"empty value", "[General]\nprobe_address =\n", "8.8.8.8"},
      {"unreadable file", "[General]\nprobe_address = 1.1.1.1\n[General]\n", "8.8.8.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed on every pass so that the previous case's config cannot leak into this
    // one.
    std::filesystem::remove(home.file("config.ini"));
    if (c.config) write_file(home.file("config.ini"), *c.config);
    EXPECT_EQ(configured_probe_address(home.path()), c.expected);
  }
}

TEST(InterfaceTable, LoopbackMacAndMask) {
  TempHome home;
  // Loopback reports an all-zero MAC and a /8 mask.
  EXPECT_EQ(get_mac_from_ip("127.0.0.1"), "00:00:00:00:00:00");
  EXPECT_EQ(get_subnet_mask_from_ip("127.0.0.1"), "255.0.0.0");
  // An address no interface carries.
  EXPECT_EQ(get_mac_from_ip("203.0.113.77"), std::nullopt);
  EXPECT_EQ(get_subnet_mask_from_ip("203.0.113.77"), std::nullopt);
  // An empty address matches no interface and gives nullopt.
  EXPECT_EQ(get_mac_from_ip(""), std::nullopt);
}

TEST(InterfaceTable, ContextLookupsUseTheStartUpAddress) {
  TempHome home;
  auto& ctx = home.agent();
  ctx.set_osplatform("unix_ubuntu");
  // The context lookups read the address stored with set_ipaddr, so both give nullopt until it is
  // set.
  EXPECT_EQ(get_mac_addrs(ctx), std::nullopt);  // no start-up address yet
  EXPECT_EQ(get_subnet_mask(ctx), std::nullopt);
  ctx.set_ipaddr("127.0.0.1");
  EXPECT_EQ(get_mac_addrs(ctx), "00:00:00:00:00:00");
  EXPECT_EQ(get_subnet_mask(ctx), "255.0.0.0");
}

TEST(MacAddress, MacOsReadsTheArpTable) {
  TempHome home;
  FakePrograms fakes;
  auto& ctx = home.agent();
  ctx.set_osplatform("mac");
  ctx.set_ipaddr("10.0.0.5");
  struct Case {
    std::string arp;
    std::optional<std::string> mac;
  } cases[] = {
      {"? (10.0.0.1) at 4:5:6:7:8:9 on en0 ifscope [ethernet]\n"
       "? (10.0.0.5) at 0:1c:42:a:b:c on en0 ifscope permanent [ethernet]\n",
       "00:1c:42:0a:0b:0c"},
      {"host.lan (10.0.0.5) at a4:83:e7:12:34:56 on en0 ifscope [ethernet]\n", "a4:83:e7:12:34:56"},
      {"? (10.0.0.5) at (incomplete) on en0 ifscope [ethernet]\n", std::nullopt},
      {"? (10.0.0.7) at a4:83:e7:12:34:56 on en0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arp);
    // On mac, only the arp line whose address in parentheses equals the context's ipaddr counts.
    // Each octet is padded to two hex digits, so 0:1c:42:a:b:c becomes 00:1c:42:0a:0b:0c. An
    // "(incomplete)" entry or no matching line gives nullopt.
    fakes.add("arp", c.arp);
    EXPECT_EQ(get_mac_addrs(ctx), c.mac);
  }
  EXPECT_EQ(fakes.calls("arp")[0], (std::vector<std::string>{"-a"}));
}

// ---- Operating system and hardware ------------------------------------------------------------

const char* kLshw = R"([
{
  "id" : "machine",
  "class" : "system",
  "claimed" : true,
  "description" : "Computer",
  "width" : 64,
  "configuration" : {
    "boot" : "normal",
    "uuid" : "4C4C4544-0042-3510-8052-B4C04F4E3732"
  }
}
]
)";

// This is dmidecode type 1 output, and the UUID line under System Information is the value
// expected for the dmidecode platforms.
const char* kDmidecodeSystem = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.

Handle 0x0001, DMI type 1, 27 bytes
System Information
	Manufacturer: Example Corp
	Product Name: Model 7
	Serial Number: SN-0042
	UUID: 2a0e8f3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b
	Wake-up Type: Power Switch
)";

// This is system_profiler output. Its Hardware UUID is quoted, and its Serial Number (system) line
// serves both serial lookups on mac.
const char* kSystemProfiler = R"(Hardware:

    Hardware Overview:

      Model Name: Laptop
      Serial Number (system): C02ABC123XYZ
      Hardware UUID: "564D1234-ABCD-ef01-2345-6789ABCDEF01"
)";

// get_uuid picks its source from the platform string: lshw JSON, dmidecode -t 1, the sysfs
// product_uuid file, or system_profiler on mac. An empty or unlisted platform gives nullopt.
TEST(HardwareUuid, ByPlatform) {
  TempHome home;
  FakePrograms fakes;
  fakes.add("lshw", kLshw);
  fakes.add("dmidecode", kDmidecodeSystem);
  fakes.add("system_profiler", kSystemProfiler);
  // Paths are built from home.root(), so the lookup reads this file below the temporary root. The
  // trailing newline does not appear in the expected value.
  write_file(home.root() + "sys/devices/virtual/dmi/id/product_uuid",
             "8e2a0b7c-5d4e-4f3a-9b2c-1d0e9f8a7b6c\n");
  const std::string lshw = "4C4C4544-0042-3510-8052-B4C04F4E3732";
  const std::string dmi = "2a0e8f3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string sys = "8e2a0b7c-5d4e-4f3a-9b2c-1d0e9f8a7b6c";
  struct Case {
    const char* platform;
    std::optional<std::string> uuid;
  } cases[] = {
      {"unix_ubuntu", lshw},
      {"unix_red_hat", lshw},
      {"unix_mint", lshw},
      {"unix_zorin", lshw},
      {"unix_oracle_linux", lshw},
      {"unix_rocky_linux", lshw},
      {"unix_alma_linux", lshw},
      {"unix_centos", dmi},
      {"unix_open_suse", dmi},
      {"unix_suse", dmi},
      {"unix_fedora", sys},
      {"unix_pardus", sys},
      {"unix_debian", sys},
      // Quotes stay on macOS.
      {"mac", "\"564D1234-ABCD-ef01-2345-6789ABCDEF01\""},
      {"", std::nullopt},
      {"windows", std::nullopt},
      {"unix_arch", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(get_uuid(c.platform), c.uuid);
  }
  EXPECT_EQ(fakes.calls("lshw")[0], (std::vector<std::string>{"-json", "-class", "system"}));
  EXPECT_EQ(fakes.calls("dmidecode")[0], (std::vector<std::string>{"-t", "1"}));
  // The file is read, not printed by a program: with no program to be found it is the same.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (home.root() + "no-programs").c_str(), 1);
  const auto without_programs = get_uuid("unix_debian");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(without_programs, sys);
}

TEST(HardwareUuid, MissingValues) {
  TempHome home;
  FakePrograms fakes;
  // An empty lshw array and a failing dmidecode with status 1 both give nullopt rather than an
  // empty string.
  fakes.add("lshw", "[]\n");
  fakes.add("dmidecode", "", 1, "/dev/mem: Permission denied\n");
  EXPECT_EQ(get_uuid("unix_ubuntu"), std::nullopt);
  EXPECT_EQ(get_uuid("unix_centos"), std::nullopt);
  // An unreadable product_uuid file is an empty text, not an absent one.
  EXPECT_EQ(get_uuid("unix_debian"), "");
  // A UUID value whose bytes do not decode as text makes get_uuid throw instead of returning.
  fakes.add("lshw", "\"uuid\" : \"\xff\xfe\"\n");
  EXPECT_THROW(get_uuid("unix_ubuntu"), std::runtime_error);
}

TEST(OsRelease, ParseOsDetailas) {
  struct Case {
    const char* raw;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"NAME=\"Ubuntu\"\n", {{"NAME", "Ubuntu"}}},
      {"A=one=two\n", {{"A", "one"}}},
      {"\tID='rhel'\nID=centos\n", {{"ID", "centos"}}},
      {"no equals here\n\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"",
       {{"VERSION", "22.04.3 LTS (Jammy Jellyfish)"}}},
      {"EMPTY=\nKEY", {{"EMPTY", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Each line is split at its first '=' and the value ends at the next '=', so "A=one=two" gives
    // "one". Double or single quotes are removed, a later duplicate key overwrites an earlier one,
    // lines without '=' are skipped, and an empty value is kept.
    EXPECT_EQ(parse_os_detailas(c.raw), c.expected);
  }
}

TEST(OsRelease, NameAndVersionOnLinux) {
  TempHome home;
  auto& ctx = home.agent();
  ctx.set_osplatform("unix_ubuntu");
  struct Case {
    std::optional<std::string> os_release;
    std::optional<std::string> name, version;
  } cases[] = {
      {read_file(std::string(AGENT_FIXTURES_DIR) + "/os-release/ubuntu24"), "Ubuntu 24.04",
       "24.04.3 LTS (Noble Numbat)"},
      {read_file(std::string(AGENT_FIXTURES_DIR) + "/os-release/arch"), "Arch Linux", std::nullopt},
      {"ID=custom\nVERSION_ID=\nVERSION=\n", "Linux", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    // etc/os-release is removed on every pass, so the last case sees no file and gives nullopt for
    // both name and version.
    std::filesystem::remove(home.root() + "etc/os-release");
    if (c.os_release) write_file(home.root() + "etc/os-release", *c.os_release);
    // When VERSION_ID and VERSION are both empty, the name falls back to "Linux" and the version
    // is absent.
    EXPECT_EQ(get_os_name(ctx), c.name);
    EXPECT_EQ(get_os_version(ctx), c.version);
  }
}

TEST(OsRelease, NameAndVersionOnMacKeepTheLineBreak) {
  TempHome home;
  FakePrograms fakes;
  fakes.add_script("sw_vers",
                   "case \"$1\" in -productName) echo macOS;; -productVersion) echo 14.4.1;; esac");
  auto& ctx = home.agent();
  ctx.set_osplatform("mac");
  // On mac the sw_vers output is returned raw, including its trailing newline.
  EXPECT_EQ(get_os_name(ctx), "macOS\n");
  EXPECT_EQ(get_os_version(ctx), "14.4.1\n");
}

TEST(Serials, ByPlatform) {
  TempHome home;
  FakePrograms fakes;
  // The script switches on $2, so dmidecode is called with the keyword as its second argument.
  // Unlike sw_vers, its trailing newline is removed from the result.
  fakes.add_script("dmidecode",
                   "case \"$2\" in baseboard-serial-number) printf 'BB-77\\n';;"
                   " system-serial-number) printf 'SYS-88\\n';; esac");
  fakes.add("system_profiler", kSystemProfiler);
  auto& ctx = home.agent();
  struct Case {
    const char* platform;
    std::optional<std::string> baseboard, bios;
  } cases[] = {
      {"unix_ubuntu", "BB-77", "SYS-88"},    {"unix_suse", "BB-77", "SYS-88"},
      {"unix_open_suse", "BB-77", "SYS-88"}, {"mac", "C02ABC123XYZ", "C02ABC123XYZ"},
      {"windows", "BB-77", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    ctx.set_osplatform(c.platform);
    EXPECT_EQ(get_baseboard_serial_number(ctx), c.baseboard);
    EXPECT_EQ(get_bios_serial_number(ctx), c.bios);
  }
}

TEST(Serials, UndecodableOutputIsLoggedAndAbsent) {
  TempHome home;
  FakePrograms fakes;
  // The output does not decode as text. Both serial lookups log their own error and return
  // nullopt, whereas get_uuid throws in this case.
  fakes.add("dmidecode", "\xc3\x28\n");
  auto& ctx = home.agent();
  ctx.set_osplatform("unix_centos");
  EXPECT_EQ(get_baseboard_serial_number(ctx), std::nullopt);
  EXPECT_EQ(get_bios_serial_number(ctx), std::nullopt);
  std::string errors = home.log("error.log");
  EXPECT_NE(errors.find("Error while getting mother board detail : "), std::string::npos);
  EXPECT_NE(errors.find("Error while getting bios serial number detail : "), std::string::npos);
}

TEST(HostFacts, KernelReleaseHostNameAndNoDomain) {
  TempHome home;
  auto& ctx = home.agent();
  ctx.set_osplatform("unix_debian");
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // The service pack is the kernel release reported by uname.
  EXPECT_EQ(get_os_service_pack(ctx), std::string(names.release));
  char host[256] = {};
  // Passing one byte less than the buffer size keeps a terminating zero even if the host name
  // fills the buffer.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(get_host_name(), std::string(host));
  // No domain is reported for this platform.
  EXPECT_EQ(get_domain_name(ctx), std::nullopt);
}

}  // namespace
}  // namespace agent::discovery
