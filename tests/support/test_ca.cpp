/*
 * Builds an in-memory certificate authority with OpenSSL: an EC P-256 key and a self-signed CA
 * certificate made at construction, then server certificates signed by that CA on request, each
 * handed back as PEM text. The anonymous helpers share the work. make_key creates keys, make_cert
 * fills in serial, validity, subject, issuer and key identifiers, add_extension appends one
 * X.509v3 extension, and the PEM writers turn the results into strings. Each caller adds its
 * role's extensions after make_cert and signs only at the end, so the signature covers every
 * extension. write_pem stores such text on disk with a chosen mode.
 */
#include "support/test_ca.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace agent::testing {
namespace {

// Deleters that let unique_ptr release OpenSSL objects with their own free functions instead of
// delete.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns any failed OpenSSL step into an exception whose text starts with "test CA: ", so a broken
// fixture stops the test instead of yielding a half-made certificate.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr make_key() {
  // EVP_EC_gen returns nullptr on failure, which the check turns into an exception.
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// Builds one extension from config-style text such as "critical,CA:TRUE" and appends it at the end
// of cert's list. The context names both issuer and subject because "hash" and "keyid" values are
// derived from their keys; for a self-signed certificate both are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "bad extension");
  // X509_add_ext keeps its own copy, so the extension is freed before the result is checked;
  // checking first would leak it when the add fails.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(ok, "cannot add extension");
}

// A certificate for key with subject CN=common_name; issuer == nullptr makes it self-signed.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, int valid_days) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // Version value 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  // Eight random bytes form a big-endian serial; clearing the top bit of the first byte keeps it a
  // positive value of at most 63 bits.
  check(RAND_bytes(serial, sizeof serial) == 1, "no random serial");
  serial[0] &= 0x7f;  // keep it positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Back-dated one hour so the certificate is already valid for a peer whose clock runs a little
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // The product is formed in long, so a large day count cannot overflow int; for example 30 days
  // gives 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 86400);
  check(X509_set_pubkey(cert.get(), key) == 1, "cannot set key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Agent Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate is its own signer, so its issuer name is copied from its own
  // subject.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier goes in before the authority key identifier, which is read from the
  // signer; with no issuer that signer is this same certificate.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

// The BIO's data pointer is not NUL-terminated, so the returned length is used, and the bytes are
// copied into the string before BIO_free releases them.
std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and passphrase arguments write the private key unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

// Holds the CA key and certificate for the object's lifetime. It also keeps the certificate PEM,
// computed once, so cert_pem can return a reference.
struct TestCa::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

// Adds the CA-only extensions after make_cert and signs only once all of them are present; the CA
// runs for 3650 days.
TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->cert = make_cert(impl_->key.get(), common_name, nullptr, 3650);
  // Basic constraints CA:TRUE together with keyCertSign usage lets this certificate sign others;
  // both are marked critical.
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  // X509_sign returns the signature length, so any positive value means success.
  check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "CA signing failed");
  impl_->pem = cert_to_pem(impl_->cert.get());
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const {
  return impl_->pem;
}

PemPair TestCa::ca_pair() const {
  // The key PEM is rebuilt from the held key on each call.
  return {impl_->pem, key_to_pem(impl_->key.get())};
}

PemPair TestCa::issue_server_certificate(const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ip_addresses,
                                         int valid_days) const {
  // A new key is generated on every call, so each issued certificate has its own key pair.
  KeyPtr key = make_key();
  std::string common_name = !dns_names.empty()      ? dns_names.front()
                            : !ip_addresses.empty() ? ip_addresses.front()
                                                    : "server";
  CertPtr cert = make_cert(key.get(), common_name, impl_->cert.get(), valid_days);
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_key_usage,
                "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  // With both lists empty the extension is left out altogether.
  if (!names.empty()) add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, names);
  // Signed with the CA's key, not the new one; the new key goes back to the caller beside the
  // certificate.
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "certificate signing failed");
  return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

void write_pem(const std::string& path, const std::string& pem, int mode) {
  // The mode given to open only counts when the file is created, and the umask reduces it, so
  // fchmod sets it explicitly, also on a file that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check(fd >= 0, "cannot create PEM file");
  ::fchmod(fd, static_cast<mode_t>(mode));
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes from done until all are out; a
  // zero or failed write closes the descriptor before throwing.
  while (done < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n <= 0) {
      ::close(fd);
      check(false, "cannot write PEM file");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace agent::testing
