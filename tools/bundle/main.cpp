// morvane-bundle: makes signing keys and publishes engine bundles for the launcher.
//
//   morvane-bundle keygen --out KEYFILE
//   morvane-bundle pack DIR --version V --url URL --key KEYFILE [--min-app-version X] --out OUTDIR

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "key_file.h"
#include "pack.h"
#include "platform/text.h"

namespace {

using morvane::bundle_tool::PackOptions;

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    "usage:\n"
    "  morvane-bundle keygen --out KEYFILE\n"
    "      writes a new Ed25519 signing key (PEM, mode 0600) and prints its public key\n"
    "  morvane-bundle pack DIR --version V --url URL --key KEYFILE [--min-app-version X] "
    "--out OUTDIR\n"
    "      archives DIR (which holds server.js) and writes the archive and a signed\n"
    "      manifest.json into OUTDIR\n";

int usage_error(std::string_view problem) {
  fmt::print(stderr, "morvane-bundle: {}\n{}", problem, kUsage);
  return kUsageError;
}

int failure(std::string_view command, std::string_view problem) {
  fmt::print(stderr, "morvane-bundle {}: {}\n", command, problem);
  return kFailed;
}

// Options are "--name value" pairs; the rest are positional. Each option may appear once.
struct Arguments {
  std::vector<std::string_view> positional;
  std::map<std::string_view, std::string_view> options;
  std::string problem;  // empty when the arguments parsed

  Arguments(std::span<char*> words, std::initializer_list<std::string_view> known) {
    for (std::size_t i = 0; i < words.size() && problem.empty(); ++i) {
      const std::string_view word = words[i];
      if (!word.starts_with("--")) {
        positional.push_back(word);
      } else if (std::ranges::find(known, word) == known.end()) {
        problem = fmt::format("unknown option {}", word);
      } else if (i + 1 == words.size()) {
        problem = fmt::format("{} needs a value", word);
      } else if (!options.emplace(word, words[++i]).second) {
        problem = fmt::format("{} given twice", word);
      }
    }
  }

  std::optional<std::string> get(std::string_view name) const {
    const auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return std::string(found->second);
  }
};

int keygen(std::span<char*> words) {
  const Arguments arguments(words, {"--out"});
  if (!arguments.problem.empty()) return usage_error(arguments.problem);
  if (!arguments.positional.empty()) return usage_error("keygen takes no positional arguments");
  const auto out = arguments.get("--out");
  if (!out) return usage_error("keygen needs --out KEYFILE");

  const auto pair = morvane::crypto::generate_key();
  if (!pair) return failure("keygen", pair.error());
  if (auto written = morvane::bundle_tool::write_private_key(*out, pair->private_key); !written) {
    return failure("keygen", written.error());
  }
  fmt::print(stderr, "wrote private key {}\n", morvane::platform::path_text(*out));
  fmt::print("{}\n", morvane::crypto::hex_encode(pair->public_key));
  return 0;
}

int pack(std::span<char*> words) {
  const Arguments arguments(words, {"--version", "--url", "--key", "--min-app-version", "--out"});
  if (!arguments.problem.empty()) return usage_error(arguments.problem);
  if (arguments.positional.size() != 1) return usage_error("pack takes exactly one DIR");
  for (const std::string_view required : {"--version", "--url", "--key", "--out"}) {
    if (!arguments.get(required)) return usage_error(fmt::format("pack needs {}", required));
  }
  const PackOptions options{.dir = arguments.positional.front(),
                            .version = *arguments.get("--version"),
                            .url = *arguments.get("--url"),
                            .key_file = *arguments.get("--key"),
                            .min_app_version = arguments.get("--min-app-version"),
                            .out_dir = *arguments.get("--out")};
  const auto packed = morvane::bundle_tool::pack(options);
  if (!packed) return failure("pack", packed.error());
  fmt::print("wrote {} ({} bytes)\nwrote {}\n", morvane::platform::path_text(packed->archive),
             *packed->manifest.size, morvane::platform::path_text(packed->manifest_file));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> words(argv, static_cast<std::size_t>(argc));
  if (words.size() < 2) return usage_error("no command given");
  const std::string_view command = words[1];
  if (command == "keygen") return keygen(words.subspan(2));
  if (command == "pack") return pack(words.subspan(2));
  if (command == "--help" || command == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  return usage_error(fmt::format("unknown command {}", command));
}
