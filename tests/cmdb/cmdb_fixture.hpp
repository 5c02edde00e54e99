/*
 * Everything a test needs is ready once the constructor has run. The server has default routes,
 * the fake programs are in place, os-release and the agent settings are written, agent.db exists,
 * and `executor` holds the script text. Tests then add the routes they need with the serve_*
 * helpers and fill the output files with output_for. Afterwards they read back the runs file, the
 * server counts and the store's folder. The outputs folder is the one piece of state the executor
 * script and the fixture share: the script appends to `runs` and rewrites `env` there, and reads
 * the output files from it.
 */
#pragma once
// A discovery world: a temporary home with agent.db, the fake server, host programs for the
// payload, a fake go on PATH and a test executor (a shell script) that records its argv and
// environment and prints the output file named after its pattern.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cmdb/cmdb.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/rest_client.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace agent::testing {

using foundation::json;

// Hashes the bytes in one call to OpenSSL's EVP_Digest, then writes each digest byte as two
// lowercase hex digits, high digit first, so a 32-byte SHA-256 digest gives 64 characters.
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // For the byte 0xa3, 0xa3 >> 4 is 10, which gives 'a', and 0xa3 & 0xf is 3, which gives '3'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

// A plain substring test: an empty `part` is always found, because find("") returns 0.
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DiscoveryFixture : public ::testing::Test {
 protected:
  DiscoveryFixture() {
    using namespace std::chrono_literals;
    // set_timeouts is a free function, so the destructor puts {} back to keep these timeouts out
    // of later tests.
    foundation::rest_client::set_timeouts({5s, 5s, 5s});
    server.grant_token();
    // Both upload routes answer 200 by default; uploads() counts only the first.
    server.on("POST", "/api/agent/discovery/data", Reply::json(200, {{"status", "ok"}}));
    server.on("POST", "/api/agent/command/result", Reply::json(200, {{"status", "ok"}}));
    // Host programs with fixed output, so the discovery payload does not depend on the machine
    // running the test.
    programs.add("dmidecode", "SER-1\n");
    programs.add("who", "         system boot  2026-12-15 06:00\n");
    programs.add("uptime", "2026-12-15 06:00:00\n");
    programs.add("loginctl", "");
    programs.add("lshw", "");
    go_version("1.21.5");
    write_file(home.root() + "etc/os-release",
               "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n");
    auto& c = home.agent();
    c.set_agentid("57");
    c.set_serverurl(server.api_url());
    c.set_ca_bundle(server.ca_pem_path());
    c.set_authorization("Basic c2VjcmV0");
    c.set_agentversion("3.1.0");
    c.set_activationcode("ACT-1");
    c.set_ipaddr("127.0.0.1");
    c.set_osplatform("unix_ubuntu");
    c.set_arch("bit_64");
    c.set_uuid("UUID-1");
    c.set_skipServiceDiscovery(true);
    // Runs after every agent field above is set, and takes the same context.
    foundation::db_store::create_db_if_required(c);
    // The executor script writes `runs` and `env` into this folder and does not create it, so it
    // must exist before any run.
    std::filesystem::create_directories(outputs.path());
    // Holds the script's text, not a path to it.
    executor = executor_script();
  }
  ~DiscoveryFixture() override { foundation::rest_client::set_timeouts({}); }

  model::Agent& ctx() { return home.agent(); }
  std::string store() const { return home.path() + "cmdb"; }

  // The go on PATH answers "go version go<version> linux/amd64".
  void go_version(const std::string& version) {
    programs.add("go", "go version go" + version + " linux/amd64\n");
  }

  // The executor: records "pattern\x1fcontext" per run, its Go variables, and prints
  // outputs/<pattern base name> when that file exists.
  std::string executor_script() const {
    // outputs.path() is joined to file names directly, as in out + "runs", so it must end with a
    // separator.
    const std::string out = outputs.path();
    // $1 is the pattern file and $2 the context. Each run appends one line to `runs`, while `env`
    // is overwritten and so keeps only the last run. The output file is chosen by base name: a $1
    // of /p/cf_1.json prints outputs/cf_1.json. The script exits 0 even when there is no such
    // file.
    return "#!/bin/sh\n"
           "printf '%s\\037%s\\n' \"$1\" \"$2\" >> '" + out + "runs'\n"
           "printf 'GOPATH=%s\\nGOCACHE=%s\\nzntv_go_path=%s\\nPATH=%s\\n' \"$GOPATH\" "
           "\"$GOCACHE\" \"$zntv_go_path\" \"$PATH\" > '" + out + "env'\n"
           "f='" + out + "'\"$(basename \"$1\")\"\n"
           "[ -f \"$f\" ] && cat \"$f\"\n"
           "exit 0\n";
  }
  // What the executor prints for a pattern file.
  void output_for(const std::string& pattern, const std::string& text) {
    write_file(outputs.path() + pattern, text);
  }
  // Splits each line at the first \x1f into pattern and context; a line with no separator gives an
  // empty context.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : read_lines(outputs.path() + "runs")) {
      auto sep = line.find('\x1f');
      out.push_back({line.substr(0, sep), sep == std::string::npos ? "" : line.substr(sep + 1)});
    }
    return out;
  }

  // Both executor routes use the unix/bit_64 path, matching the arch set in the constructor.
  void serve_version_details(const std::string& runtime, const std::string& checksum) {
    server.on("GET", "/api/discovery/go-executor/version-details/unix/bit_64",
              Reply::json(200, {{"go-runtime-version", runtime}, {"go-executor-checksum", checksum}}));
  }
  void serve_executor(const std::string& bytes) {
    server.on("GET", "/api/discovery/download/pattern-executor/unix/bit_64",
              Reply::file(bytes, "pattern-executor"));
  }
  // One classification and one workflow; outputs give the classification two markers.
  void serve_patterns() {
    server.on("GET", "/api/discovery/context/57",
              Reply::file("{\"hosts\": [\"h1\"], \"password\": \"hunter2\"}", "context.json"));
    server.on("POST", "/api/discovery/eligible/classification",
              Reply::json(200, json::array({{{"id", "c1"}}})));
    server.on("POST", "/api/discovery/eligible/workflow",
              Reply::json(200, json::array({{{"id", "w1"}}})));
    // The first marker's JSON is followed by a second marker. The workflow output puts its JSON on
    // the line after its marker.
    output_for("cf_1.json", "probing\nResponse => {\"stale\": true}\nResponse => {\"os\": \"linux\"}\n");
    output_for("wf_1.json", "Response =>\n  {\"ci\": \"host-1\", \"cpu\": 4}\n");
  }

  std::size_t uploads() const { return server.count("POST", "/api/agent/discovery/data"); }
  std::size_t executor_downloads() const {
    return server.count("GET", "/api/discovery/download/pattern-executor/unix/bit_64");
  }

  // Entries of the store whose names start with "." (temporary files left behind).
  std::vector<std::string> hidden_entries() const {
    // The error_code overload makes a missing store give an empty list instead of throwing.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store(), ec)) {
      auto name = e.path().filename().string();
      if (name.starts_with(".")) names.push_back(name);
    }
    return names;
  }

  // The mask 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file
  // type: a regular file made with 0755 gives 0755.
  static int mode_of(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<int>(info.st_mode & 07777);
  }

  // Members are built in this order before the constructor body runs, so home, programs and server
  // already exist when it sets them up.
  FakeTime time;
  TempHome home;
  TempDir outputs;
  FakePrograms programs;
  FakeServer server;
  std::string executor;
};

}  // namespace agent::testing
