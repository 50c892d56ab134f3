/*
 * Runs the shell test application as a child with a private temporary home and a JSON config, then
 * talks to it over two pipes. Operations go to its standard input, while a reader thread parses
 * each output line into JSON and stores it. Tests wait for lines by predicate, and each line can
 * satisfy only one wait, so two waits for the same kind of line get two distinct lines. call tags
 * an operation with a fresh id and waits for the reply that carries it.
 */
#include "test_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <system_error>

namespace shell::testing {
namespace {

std::filesystem::path make_temp_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX itself and creates the directory with owner-only access.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The parent's environment with the per-user folders moved into `home`, so the webview's
// storage lands there and not in the real home.
std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           const TestApp::Environment& extra) {
  TestApp::Environment moved = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      // No accessibility bus here: GTK's bridge to it would only warn and leak.
      {"NO_AT_BRIDGE", "1"},
  };
  // Extra entries join the list of replacements, so a parent variable with the same name is
  // dropped as well.
  moved.insert(moved.end(), extra.begin(), extra.end());
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced =
        std::ranges::any_of(moved, [&](const auto& m) { return text.starts_with(m.first + "="); });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : moved)
    env.push_back(std::string(name).append("=").append(value));
  return env;
}

}  // namespace

TestApp::TestApp(const Json& config, const Environment& environment) : home_(make_temp_home()) {
  std::array<int, 2> in{};
  std::array<int, 2> out{};
  // O_CLOEXEC keeps these ends out of the child. The dup2 actions give it its own standard input
  // and output.
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  const std::string program = SHELL_TEST_APP_PATH;
  const std::string config_text = config.dump();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                             const_cast<char*>(config_text.c_str()), nullptr};
  auto env_text = child_environment(home_, environment);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so that read_lines sees end of file once every writer of
  // the output pipe has gone.
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + program + ": " +
                             std::system_category().message(spawned));
  }
  input_ = in[1];
  // The reader owns the read end and closes it when output ends.
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
}

TestApp::~TestApp() {
  // Closing input ends the application's getline loop on standard input.
  if (input_ >= 0) close(input_);
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The webview's helper processes may hold the output pipe a moment longer than the app.
  if (reader_.joinable()) reader_.join();
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

// Runs on the reader thread and joins partial reads into whole lines. Each stored line gets a
// matching false in taken_, index for index.
void TestApp::read_lines(int fd) {
  std::string pending;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      Json line = Json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (line.is_discarded()) continue;  // a library's own chatter on standard output
      const std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      taken_.push_back(false);
      changed_.notify_all();
    }
  }
  close(fd);
  const std::lock_guard lock(mutex_);
  // Wakes any wait_for, which then fails instead of waiting out the deadline.
  ended_ = true;
  changed_.notify_all();
}

// checked makes each wake-up test only lines added since the last one. The first untaken match is
// marked taken and returned.
Json TestApp::wait_for(const std::function<bool(const Json&)>& match) {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  std::optional<std::size_t> found;
  const bool ok = changed_.wait_for(lock, kDeadline, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (!taken_[checked] && match(lines_[checked])) {
        found = checked;
        return true;
      }
    }
    return ended_;
  });
  if (!ok || !found) {
    std::string seen;
    for (const auto& line : lines_) seen += "  " + line.dump() + "\n";
    ADD_FAILURE() << (ok ? "the application ended" : "deadline passed")
                  << " before the expected line; lines seen:\n"
                  << seen;
    // Thrown so the test stops here rather than going on with a missing line.
    throw std::runtime_error("no such line");  // ends the test; nothing after it can pass
  }
  taken_[*found] = true;
  return lines_[*found];
}

Json TestApp::wait_for_report(const std::string& kind) {
  return wait_for([&](const Json& line) {
    return line.contains("report") && line["report"].value("kind", "") == kind;
  })["report"];
}

Json TestApp::wait_for_run_event(const std::string& name) {
  return wait_for([&](const Json& line) { return line.value("run", "") == name; });
}

// Looks at every line, taken or not, without waiting or marking any.
bool TestApp::seen(const std::function<bool(const Json&)>& match) {
  const std::lock_guard lock(mutex_);
  return std::ranges::any_of(lines_, match);
}

Json TestApp::call(Json op) {
  const int id = next_id_++;
  op["id"] = id;
  const std::string text = op.dump() + "\n";
  if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "cannot write to the application";
    throw std::runtime_error("application input closed");
  }
  return wait_for([id](const Json& line) { return line.value("reply", 0) == id; });
}

void TestApp::signal(int number) const { kill(pid_, number); }

// A pidfd becomes readable when the process ends, which bounds the wait by kDeadline. The status
// is cached so later calls and the destructor do not wait again.
int TestApp::wait_exit() {
  if (status_) return *status_;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) throw std::runtime_error("pidfd_open failed");
  pollfd ready{fd, POLLIN, 0};
  const int polled =
      poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
  close(fd);
  if (polled != 1) {
    ADD_FAILURE() << "the application did not end before the deadline";
    // The child is left unreaped, so the destructor still kills it.
    return -1;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = status;
  return status;
}

}  // namespace shell::testing
