/*
 * Runs a Node.js HTTP or HTTPS test server as a child process and drives it through files in a
 * temporary directory. For HTTPS, the constructor writes the CA, the server certificate and the
 * key. In every case it writes the routes file and then spawns node. start_node then waits for the
 * port that the script prints as its first line on stdout. Routes live in a map, and the whole map
 * is written out again as routes.json after every change. requests() parses requests.jsonl one
 * JSON object per line. stop kills and reaps node and closes the pipe to its stdin, and the
 * destructor calls it.
 */
#include "support/https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/os_error.h"

namespace morvane::testing {
namespace {

// Node.js starts in well under a second; a loaded CI machine gets plenty of slack.
constexpr auto kStartDeadline = std::chrono::seconds(60);
// An odd period shares no factor with any power of two; for example, pattern_bytes(250, 3) gives
// the bytes 250, 0, 1.
constexpr std::uint64_t kPatternPeriod = 251;

// Two lowercase hex digits per byte, high nibble first, so 0xA5 becomes "a5"; this lets any bytes
// travel inside the JSON.
std::string hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xF];
  }
  return text;
}

// Optional fields are written only when set, so the script can tell "unset" from zero; delays are
// sent as whole milliseconds.
nlohmann::json to_json(const Route& route) {
  nlohmann::json json = {
      {"status", route.status},
      {"headers", route.headers},
      {"body_hex", hex(route.body)},
      {"chunked", route.chunked},
      {"head_delay_ms", route.head_delay.count()},
      {"body_delay_ms", route.body_delay.count()},
  };
  if (route.body_file) json["body_file"] = route.body_file->string();
  if (route.pattern_size) json["pattern_size"] = *route.pattern_size;
  if (route.content_length) json["content_length"] = *route.content_length;
  if (route.cut_after) json["cut_after"] = *route.cut_after;
  return json;
}

// Reads errno through last_os_error_text, so it must run before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test server: " + what + ": " + platform::last_os_error_text());
}

void make_pipe(std::array<int, 2>& ends) {
  // O_CLOEXEC keeps all four ends out of node. The dup2 actions still hand over the intended ends,
  // because dup2 clears close-on-exec on the copy.
  if (pipe2(ends.data(), O_CLOEXEC) != 0) fail("pipe");
}

}  // namespace

Route Route::redirect(std::string location, int status) {
  return Route{.status = status, .headers = {{"Location", std::move(location)}}};
}

Route Route::stall_forever() {
  // Node's timers top out at about 24 days; the server dies with the test long before.
  return Route{.head_delay = std::chrono::hours(24 * 20)};
}

std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>((offset + i) % kPatternPeriod);
  }
  return bytes;
}

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

// The CA is either the caller's or a fresh one that lives only in this constructor; only its PEM
// text and file outlive it.
HttpsServer::HttpsServer(Options options)
    : scheme_(options.scheme == Scheme::kHttps ? "https" : "http") {
  const std::string script = std::string(MORVANE_TEST_SUPPORT_DIR) + "/https_server.mjs";
  std::vector<std::string> arguments = {
      "node", script, "--dir", dir_.path().string(), "--port", std::to_string(options.port)};
  if (options.scheme == Scheme::kHttps) {
    std::optional<TestCa> own_ca;
    if (options.ca == nullptr) own_ca = TestCa::create();
    const TestCa& ca = options.ca != nullptr ? *options.ca : *own_ca;
    const PemKeyPair server = ca.issue_server_certificate();
    ca_pem_ = ca.certificate_pem();
    ca_file_ = dir_.path() / "ca.pem";
    write_file(ca_file_, ca_pem_);
    write_file(dir_.path() / "server.pem", server.certificate);
    write_file(dir_.path() / "server.key", server.private_key);
    arguments.insert(arguments.end(), {"--cert", (dir_.path() / "server.pem").string(), "--key",
                                       (dir_.path() / "server.key").string()});
  }
  // The routes file is written before node starts, so it exists for the very first request.
  write_routes();
  start_node(arguments);
}

void HttpsServer::start_node(const std::vector<std::string>& arguments) {
  std::array<int, 2> input{};
  std::array<int, 2> output{};
  make_pipe(input);
  make_pipe(output);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // posix_spawnp searches PATH for node and returns an error number instead of setting errno,
  // hence the assignment to errno before fail.
  const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed in the parent, so reading output sees end-of-file once node exits.
  close(input[0]);
  close(output[1]);
  stdin_fd_ = input[1];
  if (spawned != 0) {
    close(output[0]);
    pid_ = -1;
    errno = spawned;
    fail("start node");
  }
  // A throwing constructor runs no destructor: end node here on every failure below.
  const auto give_up = [&](const std::string& why) {
    close(output[0]);
    stop();
    throw std::runtime_error("test server: " + why);
  };

  // The script prints the port it listens on as its first line.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  // Reads up to 64 bytes at a time until a newline arrives. The time left is recomputed before
  // each poll, so a line that arrives in pieces cannot stretch the deadline.
  while (!line.ends_with('\n')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = output[0], .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      give_up("no port announced within the deadline");
    }
    std::array<char, 64> buffer{};
    const ssize_t got = read(output[0], buffer.data(), buffer.size());
    // EINTR is retried; a read of 0 means node closed its stdout.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) give_up("node ended before listening (see its stderr)");
    line.append(buffer.data(), static_cast<std::size_t>(got));
  }
  close(output[0]);
  // stoul parses the leading digits and ignores the trailing newline.
  port_ = static_cast<std::uint16_t>(std::stoul(line));
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  if (pid_ > 0) {
    // SIGKILL needs no cooperation from node. waitpid then reaps it, retrying on EINTR, so no
    // zombie remains.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Both fields are reset, so a second call does nothing.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string HttpsServer::url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::set_route(const std::string& path, Route route) {
  // insert_or_assign replaces any route already set for that path.
  routes_.insert_or_assign(path, std::move(route));
  write_routes();
}

void HttpsServer::remove_route(const std::string& path) {
  routes_.erase(path);
  write_routes();
}

// The script reads the routes file at each request; a rename replaces it atomically, so a
// request sees either the old or the new routes, never half a file.
void HttpsServer::write_routes() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [path, route] : routes_) json[path] = to_json(route);
  // The temporary name sits in the same directory, so the rename stays on one filesystem.
  const auto file = dir_.path() / "routes.json";
  auto partial = file;
  partial += ".partial";
  write_file(partial, json.dump());
  std::filesystem::rename(partial, file);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::vector<RecordedRequest> requests;
  const auto log = dir_.path() / "requests.jsonl";
  // A missing log means no request has arrived yet, so the list is empty.
  if (!std::filesystem::exists(log)) return requests;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line);
    requests.push_back({json.at("method").get<std::string>(), json.at("path").get<std::string>(),
                        json.at("headers").get<std::map<std::string, std::string>>()});
  }
  return requests;
}

}  // namespace morvane::testing
