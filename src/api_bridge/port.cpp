#include "api_bridge/port.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "api_bridge/log_target.h"
#include "platform/log.h"

namespace morvane::api_bridge {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using Inodes = std::unordered_set<std::uint64_t>;

// The st column gives the socket state in hex; rows in any other state are ignored.
constexpr std::string_view kListenState = "0A";

template <typename T>
bool parse_number(std::string_view text, T& value, int base) {
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  // Fails unless the whole text is consumed, so an empty string, trailing characters or a value
  // too large for T are all rejected.
  return error == std::errc() && stop == end;
}

// The kernel prints an address as the 32-bit words of its in-memory (network order) bytes,
// each in host order; reading each word back into memory restores the bytes.
bool parse_address(std::string_view hex, std::array<std::uint8_t, 16>& bytes, std::size_t& size) {
  // 8 hex digits are an IPv4 address and 32 an IPv6 one, giving 4 or 16 bytes.
  if (hex.size() != 8 && hex.size() != 32) return false;
  size = hex.size() / 2;
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    if (!parse_number(hex.substr(word * 8, 8), value, 16)) return false;
    std::memcpy(bytes.data() + word * 4, &value, sizeof value);
  }
  return true;
}

bool is_loopback_or_any_v4(const std::uint8_t* bytes) {
  return bytes[0] == 127 || (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0);
}

// Only a listener that 127.0.0.1 could reach stands in the engine's way.
bool is_loopback_or_any(const std::array<std::uint8_t, 16>& bytes, std::size_t size) {
  if (size == 4) return is_loopback_or_any_v4(bytes.data());
  static constexpr std::array<std::uint8_t, 10> kZeros{};
  // IPv6 passes only with ten zero bytes first: then FF FF in bytes 10 and 11 marks an IPv4-mapped
  // address checked as IPv4, while 00 00 leaves only :: or ::1.
  if (std::memcmp(bytes.data(), kZeros.data(), kZeros.size()) != 0) return false;
  const std::uint8_t* tail = bytes.data() + 10;
  if (tail[0] == 0xFF && tail[1] == 0xFF) return is_loopback_or_any_v4(tail + 2);  // v4-mapped
  const bool any = std::all_of(tail, tail + 6, [](std::uint8_t b) { return b == 0; });
  const bool loopback =
      std::all_of(tail, tail + 5, [](std::uint8_t b) { return b == 0; }) && tail[5] == 1;
  return tail[0] == 0 && tail[1] == 0 && (any || loopback);
}

// Socket inodes of the listeners on `port` in one of the kernel's TCP tables.
void collect_listening_inodes(const fs::path& table, std::uint16_t port, Inodes& inodes) {
  std::ifstream in(table);
  std::string line;
  // Skips the title row; a table that cannot be opened yields no rows and adds nothing.
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::array<std::string, 10> fields;
    std::istringstream row(line);
    for (auto& field : fields) row >> field;
    if (!row) continue;
    const std::string& local = fields[1];
    const std::string& state = fields[3];
    const std::string& inode = fields[9];
    const auto colon = local.rfind(':');
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 16> address{};
    std::size_t address_size = 0;
    std::uint64_t inode_number = 0;
    // The local address is split at its last colon; the port part is hex, so 1F90 matches port
    // 8080, while the inode column is decimal.
    if (state != kListenState || colon == std::string::npos ||
        !parse_number(std::string_view(local).substr(colon + 1), local_port, 16) ||
        local_port != port ||
        !parse_address(std::string_view(local).substr(0, colon), address, address_size) ||
        !is_loopback_or_any(address, address_size) || !parse_number(inode, inode_number, 10)) {
      continue;
    }
    inodes.insert(inode_number);
  }
}

bool holds_any(const fs::path& fd_dir, const Inodes& inodes) {
  constexpr std::string_view kPrefix = "socket:[";
  std::error_code error;
  // An fd folder that cannot be listed, such as another user's, ends the scan with no match.
  for (fs::directory_iterator it(fd_dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(it->path(), link_error).native();
    // A socket descriptor links to a name like socket:[12345]; other targets and links that vanish
    // during the scan are skipped.
    if (link_error || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    std::uint64_t inode = 0;
    const std::string_view digits =
        std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    if (parse_number(digits, inode, 10) && inodes.contains(inode)) return true;
  }
  return false;
}

Inodes listening_inodes(std::uint16_t port) {
  Inodes inodes;
  collect_listening_inodes("/proc/net/tcp", port, inodes);
  collect_listening_inodes("/proc/net/tcp6", port, inodes);
  return inodes;
}

std::vector<pid_t> processes_holding(const Inodes& inodes) {
  std::vector<pid_t> pids;
  if (inodes.empty()) return pids;
  const pid_t own = ::getpid();
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    pid_t pid = 0;
    if (!parse_number(it->path().filename().native(), pid, 10) || pid == own) continue;
    if (holds_any(it->path() / "fd", inodes)) pids.push_back(pid);
  }
  // An error while listing /proc drops the partial result instead of returning some of the
  // holders.
  if (error) pids.clear();
  return pids;
}

// An ending process leaves its descriptor table before its sockets are closed, so for a moment
// nobody holds a socket that still accepts connections. The port counts as released only once
// the sockets seen when the signal went out are gone as well.
bool released(std::uint16_t port, const Inodes& signalled) {
  // Polls every kReleasePollInterval until kReleaseWait has passed; the port is released once no
  // signalled inode still listens and no process holds whatever listens now.
  const auto deadline = Clock::now() + kReleaseWait;
  while (true) {
    const Inodes listening = listening_inodes(port);
    const bool closed = std::none_of(listening.begin(), listening.end(), [&](std::uint64_t inode) {
      return signalled.contains(inode);
    });
    if (closed && processes_holding(listening).empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReleasePollInterval);
  }
}

}  // namespace

std::vector<pid_t> port_listeners(std::uint16_t port) {
  return processes_holding(listening_inodes(port));
}

std::string pid_list_text(const std::vector<pid_t>& pids) {
  // Formats the pids 12 and 34 as [12, 34], and none as [].
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Counts as accepting on an immediate connect, or on EINPROGRESS followed by writability within
  // kPortProbeTimeout and a zero SO_ERROR; anything else is not accepting.
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    // poll gives 0 on timeout and -1 on error, both leaving connected false.
    if (::poll(&waiting, 1, static_cast<int>(kPortProbeTimeout.count())) == 1) {
      int status = 0;
      socklen_t length = sizeof status;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) == 0 && status == 0;
    }
  }
  ::close(fd);
  return connected;
}

std::expected<void, std::string> reclaim_port(std::uint16_t port) {
  // At most two rounds: SIGKILL goes out only if the port was not released after SIGTERM, and the
  // loop ends early once nobody holds it.
  for (const int signal : {SIGTERM, SIGKILL}) {
    const Inodes listening = listening_inodes(port);
    const auto holders = processes_holding(listening);
    if (holders.empty()) break;
    log::warn(kLogTarget, "port {} is held by pid {}; sending signal {}", port,
              pid_list_text(holders), signal);
    for (const pid_t pid : holders) ::kill(pid, signal);
    // Waits against the inodes seen before signalling, so a socket that outlives its holders still
    // counts as held.
    if (released(port, listening)) break;
  }
  if (!accepts_connections(port)) return {};
  return std::unexpected(
      fmt::format("Port {} is held by another process (pid {}) that Morvane couldn't stop.", port,
                  pid_list_text(port_listeners(port))));
}

}  // namespace morvane::api_bridge
