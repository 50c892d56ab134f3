// The single-instance hand-over between real processes: the probe program plays the
// application; raw sockets play careless or foreign peers.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by <unistd.h>

namespace shell {
namespace {

using morvane::testing::TempDir;
using Outcome = SingleInstance::Outcome;
using namespace std::string_literals;

// Upper bound for every wait on a probe or the inbox, so a hung child fails the test instead of
// blocking it.
constexpr auto kDeadline = std::chrono::seconds(60);
// A uid other than root, used by the tests that run as root.
constexpr uid_t kOtherUid = 65534;
// The bytes a hand-over is expected to carry wherever the sender's argument or directory held
// invalid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// A running probe with its standard output on a pipe.
class Probe {
 public:
  // A uid makes the probe switch to that user and group before starting.
  struct Options {
    std::string identifier;
    std::vector<std::string> extra_args;
    std::filesystem::path cwd = std::filesystem::current_path();
    std::optional<uid_t> uid;
  };

  // The child gets the parent's environment plus SI_PROBE_IDENTIFIER, and SI_PROBE_UID when set.
  // O_CLOEXEC keeps both pipe ends out of the child, while the dup2 action gives it its own copy
  // as standard output. The parent's write end is closed so that reads see end of output once the
  // probe is gone.
  explicit Probe(const Options& options) {
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    output_ = pipe[0];

    std::vector<std::string> args{SI_PROBE_PATH};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("SI_PROBE_IDENTIFIER=" + options.identifier);
    if (options.uid) env.push_back("SI_PROBE_UID=" + std::to_string(*options.uid));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    // The probe starts in the directory that its hand-over should report.
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // The char* arrays point into args and env, which outlive the call.
    const int failed = posix_spawn(&pid_, SI_PROBE_PATH, &actions, nullptr, pointers(args).data(),
                                   pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (failed != 0) throw std::runtime_error("posix_spawn failed");
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Kills a probe that was not finished and reaps it.
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  // The next line of output, or nullopt at end of output or when the deadline passes.
  std::optional<std::string> next_line() {
    // One deadline covers every read needed for this line, not each poll.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      // Lines already buffered come out before more is read, because one read may bring several
      // lines.
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Rounded up, so 0.3 ms left becomes a 1 ms poll instead of an immediate timeout.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{.fd = output_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      std::array<char, 4096> chunk{};
      const ssize_t got = ::read(output_, chunk.data(), chunk.size());
      // 0 means end of output: every write end is closed.
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

  // The next hand-over the listener reports.
  std::optional<SingleInstance::HandOver> next_hand_over() {
    const std::optional<std::string> line = next_line();
    if (!line) return std::nullopt;
    // Throws if the line is not JSON or lacks args or cwd.
    const auto record = nlohmann::json::parse(*line);
    return SingleInstance::HandOver{.args = record.at("args").get<std::vector<std::string>>(),
                                    .cwd = record.at("cwd").get<std::string>()};
  }

  std::optional<std::vector<std::string>> next_args() {
    std::optional<SingleInstance::HandOver> hand_over = next_hand_over();
    if (!hand_over) return std::nullopt;
    return std::move(hand_over->args);
  }

  // Exit status after SIGTERM (or after its own end when `terminate` is false); -1 if
  // it did not exit normally.
  int finish(bool terminate = true) {
    if (terminate) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    // -1 also covers a probe killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // The pointers alias the strings' buffers, so texts must stay unchanged while the result is
  // used. The trailing null ends the array, as posix_spawn needs.
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  // Set to -1 once reaped, so the destructor neither signals nor waits on it again.
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// Refuses a path that, with its terminating NUL, does not fit in sun_path.
std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(&address.sun_path[0], path.c_str(), path.size() + 1);
  return address;
}

// A connected raw client socket, or -1.
int connect_raw(const std::string& path) {
  // Any failure gives -1, and a socket that was opened is closed first.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(path);
  if (fd >= 0 && address &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// True only when the whole message went out in one send. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool send_raw(const std::string& path, const std::string& message) {
  const int fd = connect_raw(path);
  if (fd < 0) return false;
  const bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

// The pid in the identifier gives each test process its own socket path. The destructor unlinks
// anything still at that path.
class SingleInstanceHandOverTest : public ::testing::Test {
 protected:
  SingleInstanceHandOverTest()
      : identifier_("si-test." + std::to_string(::getpid())),
        path_(SingleInstance::socket_path(identifier_)) {}
  ~SingleInstanceHandOverTest() override { ::unlink(path_.c_str()); }

  // Options for a probe on this fixture's identifier; the cwd is the test's current directory.
  Probe::Options probe(std::vector<std::string> extra_args = {}) const {
    Probe::Options options;
    options.identifier = identifier_;
    options.extra_args = std::move(extra_args);
    return options;
  }

  // Starts a probe that must hand over at once and end with status 0.
  static void hand_over(const Probe::Options& options) {
    // A probe exits by itself after handing over, so SIGTERM is sent only when it reported
    // something else.
    Probe second(options);
    const std::optional<std::string> outcome = second.next_line();
    EXPECT_EQ(outcome, "HandedOver");
    EXPECT_EQ(second.finish(outcome != "HandedOver"), 0);
  }

  // The listener reports the sender's whole argv, so the probe's own path comes first.
  static std::vector<std::string> probe_args(std::vector<std::string> extra) {
    extra.insert(extra.begin(), SI_PROBE_PATH);
    return extra;
  }

  // lstat reports a symbolic link at the path itself, not its target.
  std::optional<struct stat> socket_file() const {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) return std::nullopt;
    return info;
  }

  std::string identifier_;
  std::string path_;
};

TEST_F(SingleInstanceHandOverTest, SecondStartHandsOverItsDirectoryAndArguments) {
  TempDir dirs;
  // Resolved, since a process's working directory is reported with its symbolic links resolved.
  const std::filesystem::path base = std::filesystem::canonical(dirs.path());
  std::filesystem::create_directory(base / "caf\xC3\xA9 \xE2\x86\x92");
  // A directory name that is not valid UTF-8, for the case that expects kReplacement.
  std::filesystem::create_directory(base / "bad\xFFname");

  Probe first(probe());
  ASSERT_EQ(first.next_line(), "Listening");

  struct Case {
    std::string name;
    std::filesystem::path cwd;
    std::vector<std::string> args;
    SingleInstance::HandOver expected;
  };
  const std::vector<Case> cases = {
      {"no arguments", base, {}, {probe_args({}), base.string()}},
      {"spaces and non-ASCII",
       base / "caf\xC3\xA9 \xE2\x86\x92",
       {"two words", "\xCE\xB1\xCE\xB2 \xF0\x9F\x98\x80", "", "--flag=x y"},
       {probe_args({"two words", "\xCE\xB1\xCE\xB2 \xF0\x9F\x98\x80", "", "--flag=x y"}),
        base.string() + "/caf\xC3\xA9 \xE2\x86\x92"}},
      {"invalid UTF-8",
       base / "bad\xFFname",
       {"a\x80z", "\xC3"},
       {probe_args({"a" + kReplacement + "z", kReplacement}),
        base.string() + "/bad" + kReplacement + "name"}},
  };
  // Each case starts a second probe that hands over and exits, and the first must report exactly
  // its arguments and directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe::Options options = probe(c.args);
    options.cwd = c.cwd;
    hand_over(options);
    EXPECT_EQ(first.next_hand_over(), c.expected);
  }
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(SingleInstanceHandOverTest, ListeningSocketIsPrivateAndRemovedAtExit) {
  Probe first(probe());
  ASSERT_EQ(first.next_line(), "Listening");
  const auto info = socket_file();
  ASSERT_TRUE(info);
  EXPECT_TRUE(S_ISSOCK(info->st_mode));
  // Only owner read and write. The 07777 mask also keeps the setuid, setgid and sticky bits in the
  // comparison.
  EXPECT_EQ(info->st_mode & 07777, 0600U);
  EXPECT_EQ(info->st_uid, ::geteuid());

  EXPECT_EQ(first.finish(), 0);
  EXPECT_FALSE(socket_file());
}

TEST_F(SingleInstanceHandOverTest, StaleSocketFileIsReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> leave_behind;
  };
  // Each leftover at the path must be replaced by a fresh, working socket.
  const std::vector<Case> cases = {
      {"socket of a crashed instance",
       [](const std::string& path) {
         // Bound and closed without listen, it leaves a socket file with nobody accepting on it.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const auto address = address_of(path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
         ::close(fd);
       }},
      {"leftover regular file",
       [](const std::string& path) { morvane::testing::write_file(path, "not a socket"); }},
      {"dangling symbolic link",
       [](const std::string& path) {
         // Points at a file that does not exist. The final check of the test makes sure nothing
         // was created through the link.
         ASSERT_EQ(::symlink((path + ".nowhere").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave_behind(path_);
    ASSERT_TRUE(socket_file());

    Probe first(probe());
    ASSERT_EQ(first.next_line(), "Listening");
    const auto info = socket_file();
    ASSERT_TRUE(info);
    EXPECT_TRUE(S_ISSOCK(info->st_mode));
    EXPECT_EQ(info->st_mode & 07777, 0600U);
    hand_over(probe({c.name}));
    EXPECT_EQ(first.next_args(), probe_args({c.name}));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_FALSE(socket_file());
  }
  EXPECT_FALSE(std::filesystem::exists(path_ + ".nowhere"));
}

TEST_F(SingleInstanceHandOverTest, ExitLeavesALaterInstancesSocketAlone) {
  Probe first(probe());
  ASSERT_EQ(first.next_line(), "Listening");
  // With its file gone, the first still listens but the second can take the path.
  ASSERT_EQ(::unlink(path_.c_str()), 0);  // as if cleaned away while the first still runs
  Probe second(probe());
  ASSERT_EQ(second.next_line(), "Listening");

  EXPECT_EQ(first.finish(), 0);
  // The first's exit must not delete the second's socket file at the same path.
  EXPECT_TRUE(socket_file());
  hand_over(probe({"third"}));
  EXPECT_EQ(second.next_args(), probe_args({"third"}));
  EXPECT_EQ(second.finish(), 0);
}

// Each unwelcome connection is followed by a proper hand-over; the listener handles them in
// order, so if the first produced a callback it would be reported before the second.
TEST_F(SingleInstanceHandOverTest, UnreadableOrMalformedConnectionsAreDropped) {
  Probe first(probe());
  ASSERT_EQ(first.next_line(), "Listening");
  struct Case {
    std::string name;
    std::string message;
  };
  // None of these may produce a callback. Otherwise the next args reported would be the message's,
  // not the following probe's.
  const std::vector<Case> cases = {
      {"closes without writing", ""},
      {"no separator", "/home/ann"},
      {"single NULs only", "/home/ann\0app\0x"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(send_raw(path_, c.message));
    hand_over(probe({c.name}));
    EXPECT_EQ(first.next_args(), probe_args({c.name}));
  }
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(SingleInstanceHandOverTest, StalledPeerDoesNotHoldUpLaterStarts) {
  Probe first(probe());
  ASSERT_EQ(first.next_line(), "Listening");
  const int stalled = connect_raw(path_);
  ASSERT_GE(stalled, 0);
  // 14 bytes: 9 for the path, 2 NULs and 3 for "app". The length is given explicitly because the
  // literal holds NULs. The peer then stays connected without closing.
  ASSERT_EQ(::send(stalled, "/home/ann\0\0app", 14, MSG_NOSIGNAL), 14);

  // This hand-over arriving shows that the listener does not wait on the stalled connection.
  hand_over(probe({"after the stall"}));
  EXPECT_EQ(first.next_args(), probe_args({"after the stall"}));
  ::close(stalled);
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(SingleInstanceHandOverTest, AnotherUsersListenerIsNeitherFedNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  Probe::Options as_other = probe();
  as_other.uid = kOtherUid;
  Probe foreign(as_other);
  ASSERT_EQ(foreign.next_line(), "Listening");

  Probe own(probe({"from root"}));
  // Faced with another user's listener, the root probe neither hands over nor replaces the socket,
  // and runs without listening.
  EXPECT_EQ(own.next_line(), "NotListening");
  EXPECT_EQ(own.finish(), 0);
  const auto info = socket_file();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->st_uid, kOtherUid);

  as_other.extra_args = {"from the same user"};
  // A probe of the same user still reaches that listener.
  hand_over(as_other);
  EXPECT_EQ(foreign.next_args(), probe_args({"from the same user"}));
  EXPECT_EQ(foreign.finish(), 0);
  EXPECT_FALSE(socket_file());
}

TEST_F(SingleInstanceHandOverTest, ConnectionFromAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Probe first(probe());
  ASSERT_EQ(first.next_line(), "Listening");

  // Effective user nobody, file-system user root: it passes the 0600 file check, while the
  // credentials the listener sees are nobody's.
  const std::string message = SingleInstance::encode_message("/", {"app", "foreign"});
  // Forked so that only the child changes credentials.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeping 0 as the saved uid is what lets the child set its file-system uid back to 0.
    if (::setresuid(kOtherUid, kOtherUid, 0) != 0) ::_exit(2);
    ::setfsuid(0);
    const int fd = connect_raw(path_);
    // Exit 1 means the child never connected, which the assertion below reports.
    if (fd < 0) ::_exit(1);
    // The listener may already have hung up on us, so the write is allowed to fail.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the foreign peer never reached the listener";

  // After the dropped connection, the next callback must be this proper hand-over.
  hand_over(probe({"own"}));
  EXPECT_EQ(first.next_args(), probe_args({"own"}));
  EXPECT_EQ(first.finish(), 0);
}

// Hand-overs inside this test process, collected for the test thread.
class Inbox {
 public:
  // The callback runs wherever SingleInstance calls it. It queues under the mutex and wakes
  // next().
  SingleInstance::Callback callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      const std::lock_guard lock(mutex_);
      received_.push_back({std::move(args), std::move(cwd)});
      arrived_.notify_all();
    };
  }
  // Hand-overs come out in arrival order, or nullopt if none arrives within kDeadline.
  std::optional<SingleInstance::HandOver> next() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, kDeadline, [this] { return !received_.empty(); })) {
      return std::nullopt;
    }
    SingleInstance::HandOver first = std::move(received_.front());
    received_.pop_front();
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<SingleInstance::HandOver> received_;
};

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Every entry name under /proc/self/fd is a descriptor number.
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  // The listing's own descriptor is closed by now.
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

TEST_F(SingleInstanceHandOverTest, DescriptorsAreCloseOnExecAndNotLeaked) {
  Inbox inbox;
  const std::set<int> before = open_descriptors();
  Outcome outcome{};
  // Runs the listener inside this process, so its descriptors can be inspected here.
  auto running = SingleInstance::start(identifier_, {"app"}, inbox.callback(), &outcome);
  ASSERT_EQ(outcome, Outcome::Listening);
  ASSERT_NE(running, nullptr);
  const std::set<int> listening = open_descriptors();
  // Listening must have opened at least one new descriptor.
  EXPECT_GT(listening.size(), before.size());
  for (const int fd : listening) {
    if (before.contains(fd)) continue;
    SCOPED_TRACE(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
    // The socket path in the trace names the descriptor if it lacks FD_CLOEXEC.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }

  // An empty callback is enough for the side that hands over. It returns null.
  EXPECT_EQ(SingleInstance::start(identifier_, {"app", "again"}, {}, &outcome), nullptr);
  EXPECT_EQ(outcome, Outcome::HandedOver);
  const std::optional<SingleInstance::HandOver> received = inbox.next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, (std::vector<std::string>{"app", "again"}));
  // No descriptor from the hand-over may remain open on either side.
  EXPECT_EQ(open_descriptors(), listening);

  running.reset();
  // Destroying the instance must close everything it opened and remove its socket file.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(socket_file());
}

TEST_F(SingleInstanceHandOverTest, RunsUnprotectedWhenTheSocketCannotBeMade) {
  struct Case {
    std::string name;
    std::string identifier;
    std::function<void(const std::string&)> occupy;
  };
  // 120 extra characters make the address too long for sun_path. The directory blocks binding and
  // must not be replaced.
  const std::vector<Case> cases = {
      {"path too long for a socket", identifier_ + std::string(120, 'x'),
       [](const std::string&) {}},
      {"directory in the way", identifier_,
       [](const std::string& path) { std::filesystem::create_directory(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = SingleInstance::socket_path(c.identifier);
    c.occupy(path);
    Outcome outcome{};
    EXPECT_EQ(SingleInstance::start(c.identifier, {"app"}, {}, &outcome), nullptr);
    EXPECT_EQ(outcome, Outcome::NotListening);
    EXPECT_FALSE(std::filesystem::is_socket(path));
    // Removes the directory before the next case and test.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace shell
