/*
 * Makes a throwaway certificate authority with OpenSSL and issues server certificates from it.
 * Keys are P-256 EC keys, and new_certificate builds and signs each certificate. Each checked
 * OpenSSL call that fails throws with the step name and OpenSSL's error text. TestCa keeps its key
 * and certificate behind a Keys pointer and caches the certificate's PEM at construction. create
 * makes a self-signed CA, load reads one from PEM files, save writes it back, and
 * issue_server_certificate signs a fresh key for localhost and 127.0.0.1.
 */
#include "support/test_ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "support/temp_dir.h"

namespace morvane::testing {
namespace {

// One deleter for every OpenSSL handle used here, chosen by overload on the pointer type.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertificatePtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Takes the oldest queued error and then clears the queue, so a later failure cannot report a
// stale reason.
[[noreturn]] void fail(const std::string& step) {
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  ERR_clear_error();
  throw std::runtime_error("test CA: " + step + ": " + reason.data());
}

// Success here is a positive result; zero and negative values both count as failure.
void check(int result, const std::string& step) {
  if (result <= 0) fail(step);
}

void check(const void* result, const std::string& step) {
  if (result == nullptr) fail(step);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generate key");
  return key;
}

std::string to_pem(X509* certificate) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate), "write certificate");
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, so the returned string copies it before bio
  // is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

std::string to_pem(EVP_PKEY* key) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase, the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "write key");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

BioPtr read_bio(const std::string& pem) {
  // A read-only BIO over the string's bytes; each caller uses it within one statement, while the
  // string is still alive.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("read PEM");
  return bio;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer is set in the context so that extensions such as keyid:always can take its key
  // identifier; for a self-signed CA the issuer is the certificate itself.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const std::unique_ptr<X509_EXTENSION, Free> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension) fail(std::string("extension ") + value);
  check(X509_add_ext(certificate, extension.get(), -1), "add extension");
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when the issuer
// certificate is null), with the given extensions in order.
CertificatePtr new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                               EVP_PKEY* issuer_key, long valid_days,
                               std::initializer_list<std::pair<int, const char*>> extensions) {
  CertificatePtr certificate(X509_new());
  if (!certificate) fail("new certificate");
  check(X509_set_version(certificate.get(), X509_VERSION_3), "set version");
  const std::unique_ptr<BIGNUM, Free> serial(BN_new());
  // A random 64-bit serial number.
  check(BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())), "set serial");
  // Back-dated a little so a clock that differs by minutes does not matter.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600), "not before");
  // Days become seconds: for example, 30 days is 2592000 s.
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), valid_days * 24 * 3600),
        "not after");
  check(X509_set_pubkey(certificate.get(), key), "set key");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0),
        "set name");
  // A null issuer makes the certificate self-signed: its issuer name is its own subject, and the
  // caller passes its own key as issuer_key.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)), "set issuer");
  for (const auto& [nid, value] : extensions) add_extension(certificate.get(), signer, nid, value);
  check(X509_sign(certificate.get(), issuer_key, EVP_sha256()), "sign");
  return certificate;
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertificatePtr certificate;
};

TestCa::TestCa(std::unique_ptr<Keys> keys)
    : keys_(std::move(keys)), certificate_pem_(to_pem(keys_->certificate.get())) {}
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

// Valid for 3650 days, and marked as a CA allowed to sign certificates and CRLs.
TestCa TestCa::create() {
  auto keys = std::make_unique<Keys>();
  keys->key = new_key();
  keys->certificate =
      new_certificate(keys->key.get(), "Morvane test CA", nullptr, keys->key.get(), 3650,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  return TestCa(std::move(keys));
}

// Both files are read whole and parsed from memory; a file that does not parse fails with its path
// in the message.
TestCa TestCa::load(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  auto keys = std::make_unique<Keys>();
  keys->certificate.reset(
      PEM_read_bio_X509(read_bio(read_file(certificate)).get(), nullptr, nullptr, nullptr));
  if (!keys->certificate) fail("load " + certificate.string());
  keys->key.reset(
      PEM_read_bio_PrivateKey(read_bio(read_file(key)).get(), nullptr, nullptr, nullptr));
  if (!keys->key) fail("load " + key.string());
  return TestCa(std::move(keys));
}

void TestCa::save(const std::filesystem::path& certificate,
                  const std::filesystem::path& key) const {
  write_file(certificate, certificate_pem_);
  write_file(key, to_pem(keys_->key.get()));
}

PemKeyPair TestCa::issue_server_certificate() const {
  const KeyPtr key = new_key();
  const CertificatePtr certificate =
      new_certificate(key.get(), "localhost", keys_->certificate.get(), keys_->key.get(), 30,
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"}});
  // The key is returned unencrypted alongside the certificate.
  return {to_pem(certificate.get()), to_pem(key.get())};
}

}  // namespace morvane::testing
