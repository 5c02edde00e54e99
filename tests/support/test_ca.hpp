#pragma once
// A certificate authority made in memory at run time, and server certificates it signs.
// Nothing is read from or written to disk unless asked (write_* helpers).
#include <memory>
#include <string>
#include <vector>

namespace agent::testing {

// A certificate and its private key, both PEM text.
struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Agent Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate (what a client trusts).
  const std::string& cert_pem() const;
  // The CA certificate and key (a long-running server may want to keep its CA).
  PemPair ca_pair() const;

  // A TLS server certificate (P-256, SHA-256) valid from an hour ago for valid_days, with the
  // given DNS names and IP addresses as subject alternative names.
  PemPair issue_server_certificate(const std::vector<std::string>& dns_names = {"localhost"},
                                   const std::vector<std::string>& ip_addresses = {"127.0.0.1"},
                                   int valid_days = 30) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes text to path with the given mode (keys: 0600).
void write_pem(const std::string& path, const std::string& pem, int mode = 0644);

}  // namespace agent::testing
