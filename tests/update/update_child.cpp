// Runs one engine update as the launcher would, for tests that kill it part-way:
//   update_child MANIFEST_URL CA_FILE PUBLIC_KEY_HEX
// Exits 0 when it has a bundle to run, 1 otherwise.

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "bundle_manager/ota_update.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: update_child MANIFEST_URL CA_FILE PUBLIC_KEY_HEX\n");
    return 2;
  }
  std::ifstream ca(argv[2], std::ios::binary);
  const morvane::bundle_manager::UpdateSettings settings{
      .manifest_url = argv[1],
      .extra_ca_pem = {std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()},
      .public_key_hex = argv[3]};
  const auto bundle = morvane::bundle_manager::ensure_bundle("1.0.0", {}, settings);
  if (!bundle) {
    fmt::print(stderr, "{}\n", bundle.error());
    return 1;
  }
  fmt::print("{}\n", bundle->version);
  return 0;
}
