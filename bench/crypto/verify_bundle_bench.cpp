// verify_bundle on archives of 64 MiB and 1 GiB (the largest the launcher accepts), beside
// OpenSSL's SHA-256 and SHA-512 of the same bytes. Verification reads the archive twice, once
// for its digest and once inside Ed25519 (SHA-512 of the whole message), so the sum of the two
// raw digests is the floor it is measured against.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "crypto/verify_bundle.h"

namespace {

namespace crypto = morvane::crypto;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

struct SignedArchive {
  std::vector<std::byte> bytes;
  std::string sha256;
  std::string signature;
  std::string public_key;
};

// Incompressible bytes, as a deflated archive is; made once per size for the whole run.
const SignedArchive& archive_of(std::int64_t size) {
  static std::map<std::int64_t, SignedArchive> archives;
  auto [found, inserted] = archives.try_emplace(size);
  SignedArchive& archive = found->second;
  if (!inserted) return archive;
  archive.bytes.resize(static_cast<std::size_t>(size));
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::size_t at = 0; at + 8 <= archive.bytes.size(); at += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&archive.bytes[at], &state, 8);
  }
  const auto keys = crypto::generate_key();
  if (!keys) throw std::runtime_error(keys.error());
  const auto signature = crypto::sign(archive.bytes, keys->private_key);
  if (!signature) throw std::runtime_error(signature.error());
  archive.sha256 = crypto::sha256_hex(archive.bytes);
  archive.signature = crypto::hex_encode(*signature);
  archive.public_key = crypto::hex_encode(keys->public_key);
  return archive;
}

void VerifyBundle(benchmark::State& state) {
  const auto& archive = archive_of(state.range(0));
  for (auto _ : state) {
    const auto verified =
        crypto::verify_bundle(archive.bytes, archive.sha256, archive.signature, archive.public_key);
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawDigest(benchmark::State& state, const EVP_MD* digest) {
  const auto& archive = archive_of(state.range(0));
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  for (auto _ : state) {
    if (EVP_Digest(archive.bytes.data(), archive.bytes.size(), out.data(), nullptr, digest,
                   nullptr) != 1) {
      state.SkipWithError("digest failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha256(benchmark::State& state) { RawDigest(state, EVP_sha256()); }
void Sha512(benchmark::State& state) { RawDigest(state, EVP_sha512()); }

void Sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(64 * kMiB)->Arg(1024 * kMiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(Sha256)->Apply(Sizes);
BENCHMARK(Sha512)->Apply(Sizes);
BENCHMARK(VerifyBundle)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
