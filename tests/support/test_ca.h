#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace morvane::testing {

struct PemKeyPair {
  std::string certificate;
  std::string private_key;
};

// A throwaway certificate authority (P-256, SHA-256) that issues server certificates for
// 127.0.0.1 and localhost. Failures throw: this is test scaffolding.
class TestCa {
 public:
  static TestCa create();
  // A CA saved earlier with save(), e.g. one a build compiled in as its extra trusted root.
  static TestCa load(const std::filesystem::path& certificate, const std::filesystem::path& key);

  TestCa(TestCa&& other) noexcept;
  TestCa& operator=(TestCa&& other) noexcept;
  ~TestCa();

  const std::string& certificate_pem() const { return certificate_pem_; }
  void save(const std::filesystem::path& certificate, const std::filesystem::path& key) const;

  // A fresh key and a certificate with subjectAltName IP:127.0.0.1, DNS:localhost.
  PemKeyPair issue_server_certificate() const;

 private:
  struct Keys;
  explicit TestCa(std::unique_ptr<Keys> keys);

  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace morvane::testing
