/*
 * Writes and reads Ed25519 private keys as unencrypted PEM files. write_private_key has pem_of
 * encode the key into a SecretText, whose buffer is wiped when it goes out of scope. It then
 * creates the file exclusively with owner-only permissions, syncs it, and deletes it again if any
 * write step fails. read_private_key parses the PEM without ever prompting, rejects every key type
 * but Ed25519, and copies out the raw bytes. Every error is returned as text that starts with the
 * displayed path.
 */
#include "key_file.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/file_io.h"
#include "crypto/openssl_error.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace morvane::bundle_tool {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Private key material is wiped from memory once it is written.
class SecretText {
 public:
  // Copying is deleted, which also suppresses moves, so no unwiped copy of the text can exist.
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

// Wraps the raw bytes in an OpenSSL key and writes it with no cipher, into a memory BIO whose
// contents are copied into pem.
std::expected<void, std::string> pem_of(const crypto::PrivateKey& key, SecretText& pem) {
  const KeyPtr handle(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  const BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // A failed key or BIO allocation is reported through the same OpenSSL error queue as a failed
  // write.
  if (!handle || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), handle.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return std::unexpected(crypto::take_openssl_error("cannot encode the key"));
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, which is not NUL-terminated and stays valid only until
  // bio is freed when the function returns.
  const long length = BIO_get_mem_data(bio.get(), &data);
  pem.text.assign(data, static_cast<std::size_t>(length));
  // Wipes the BIO's copy so the key does not linger in its memory once freed.
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return {};
}

}  // namespace

std::expected<void, std::string> write_private_key(const std::filesystem::path& path,
                                                   const crypto::PrivateKey& key) {
  // Declared before the file is opened, so the plaintext is wiped on every return path.
  SecretText pem;
  if (auto encoded = pem_of(key, pem); !encoded) return encoded;
  const std::string shown = platform::path_text(path);
  // O_EXCL refuses an existing file and O_NOFOLLOW refuses a symlink as the last component; the
  // 0600 mode is still narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(shown + " already exists; not overwriting it");
    return std::unexpected(shown + ": " + platform::last_os_error_text());
  }
  auto written = platform::write_all(fd, pem.text);
  // fsync runs only after a successful write; close always runs so the descriptor never leaks, but
  // its error is kept only when nothing failed earlier.
  if (written && ::fsync(fd) != 0) written = std::unexpected(platform::last_os_error_text());
  if (::close(fd) != 0 && written) written = std::unexpected(platform::last_os_error_text());
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(shown + ": " + written.error());
  }
  return {};
}

std::expected<crypto::PrivateKey, std::string> read_private_key(const std::filesystem::path& path) {
  const std::string shown = platform::path_text(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(shown + ": " + platform::last_os_error_text());
  // fdopen passes the descriptor to the FILE, which fclose then closes; if fdopen fails, the
  // descriptor is still ours, and errno is saved before close can change it.
  const std::unique_ptr<FILE, decltype(&std::fclose)> file(::fdopen(fd, "rb"), std::fclose);
  if (!file) {
    const std::string error = platform::last_os_error_text();
    ::close(fd);
    return std::unexpected(shown + ": " + error);
  }
  // No pass phrase is ever asked for: the default would prompt on the terminal and block a
  // scripted release.
  pem_password_cb* const no_pass_phrase = [](char*, int, int, void*) { return 0; };
  const KeyPtr handle(PEM_read_PrivateKey(file.get(), nullptr, no_pass_phrase, nullptr),
                      EVP_PKEY_free);
  if (!handle) {
    return std::unexpected(shown + ": not a PEM private key (" +
                           crypto::take_openssl_error("unreadable") + ")");
  }
  // A readable PEM may still hold another algorithm's key.
  if (EVP_PKEY_get_base_id(handle.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(shown + ": not an Ed25519 private key");
  }
  crypto::PrivateKey key{};
  // length is both input and output; a raw key of any other size is rejected.
  std::size_t length = key.size();
  if (EVP_PKEY_get_raw_private_key(handle.get(), reinterpret_cast<unsigned char*>(key.data()),
                                   &length) != 1 ||
      length != key.size()) {
    return std::unexpected(shown + ": " + crypto::take_openssl_error("cannot read the key"));
  }
  return key;
}

}  // namespace morvane::bundle_tool
