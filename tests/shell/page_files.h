#pragma once

#include <map>
#include <string>
#include <string_view>

namespace shell::testing {

// Every file of the embedded test pages as it is on disk, by asset key ("/data/blob.bin").
std::map<std::string, std::string> page_files();

std::string sha256_hex(std::string_view bytes);

}  // namespace shell::testing
