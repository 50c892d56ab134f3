#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace shell {
namespace {

// A hand-over is a few hundred bytes; the limits only stop a stuck or runaway peer from
// holding the listener or its memory.
constexpr std::size_t kMaxMessageBytes = 16U << 20U;
constexpr auto kConnectionDeadline = std::chrono::seconds(10);
constexpr timeval kSendTimeout{.tv_sec = 10, .tv_usec = 0};

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string lossy_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(&address.sun_path[0], path.c_str(), path.size() + 1);
  return address;
}

int connect_to(int fd, const sockaddr_un& address) {
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string current_dir() {
  char* dir = ::getcwd(nullptr, 0);
  if (dir == nullptr) return {};
  std::string result(dir);
  std::free(dir);  // NOLINT(cppcoreguidelines-no-malloc): getcwd allocates with malloc
  return result;
}

std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  for (;;) {
    const std::size_t end = text.find('\0');
    parts.push_back(lossy_utf8(text.substr(0, end)));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string SingleInstance::socket_path(std::string_view identifier) {
  std::string stem(identifier);
  for (char& c : stem) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + stem + "_si.sock";
}

std::string SingleInstance::encode_message(std::string_view cwd,
                                           const std::vector<std::string>& args) {
  std::string message = lossy_utf8(cwd);
  message.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message += lossy_utf8(args[i]);
  }
  return message;
}

std::optional<SingleInstance::HandOver> SingleInstance::decode_message(std::string_view message) {
  const std::size_t separator = message.find(std::string_view("\0\0", 2));
  if (separator == std::string_view::npos) return std::nullopt;
  return HandOver{.args = split_at_nul(message.substr(separator + 2)),
                  .cwd = lossy_utf8(message.substr(0, separator))};
}

std::unique_ptr<SingleInstance> SingleInstance::start(std::string_view identifier,
                                                      const std::vector<std::string>& args,
                                                      Callback callback, Outcome* outcome) {
  *outcome = Outcome::NotListening;
  const std::string path = socket_path(identifier);
  const std::optional<sockaddr_un> address = socket_address(path);
  if (!address) return nullptr;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return nullptr;
  // Bounds connect() against a full backlog as well as the writes below.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof(kSendTimeout));

  // Seen before connecting, so that a refused file is only removed if it is still the same
  // one: a racing start may have put its live socket there meanwhile.
  const std::optional<FileId> seen = file_id(path);
  const int error = connect_to(fd.get(), *address);
  if (error == 0) {
    // Another user's listener (reachable only by a privileged start) is not ours to feed.
    if (!peer_is_same_user(fd.get())) return nullptr;
    // The instance answered; a failed write loses only the details of this start.
    send_all(fd.get(), encode_message(current_dir(), args));
    *outcome = Outcome::HandedOver;
    return nullptr;
  }
  if (error != ENOENT && error != ECONNREFUSED) return nullptr;

  if (seen) remove_if_same(path, *seen);
  std::unique_ptr<SingleInstance> instance = listen_at(path, std::move(callback));
  if (instance) *outcome = Outcome::Listening;
  return instance;
}

std::unique_ptr<SingleInstance> SingleInstance::listen_at(const std::string& path,
                                                          Callback callback) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (wake.get() < 0 || listener.get() < 0) return nullptr;

  std::string private_dir = path.substr(0, path.rfind('/')) + "/.si-XXXXXX";
  if (::mkdtemp(private_dir.data()) == nullptr) return nullptr;
  const std::optional<FileId> file = place_listening(listener.get(), private_dir + "/s", path);
  ::rmdir(private_dir.c_str());
  if (!file) return nullptr;
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(path, *file, listener.release(), wake.release(), std::move(callback)));
}

// The socket is bound inside a private directory, restricted to 0600 and already listening
// before it is moved into place without replacing anything, so no other user ever sees it
// with a wider mode and a concurrent start never loses its own socket to ours.
std::optional<SingleInstance::FileId> SingleInstance::place_listening(int listener,
                                                                      const std::string& staged,
                                                                      const std::string& path) {
  const std::optional<sockaddr_un> address = socket_address(staged);
  if (!address ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::nullopt;
  }
  std::optional<FileId> file;
  if (::chmod(staged.c_str(), S_IRUSR | S_IWUSR) == 0 && ::listen(listener, SOMAXCONN) == 0) {
    file = file_id(staged);
  }
  if (file &&
      ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return file;
  }
  ::unlink(staged.c_str());
  return std::nullopt;
}

SingleInstance::SingleInstance(std::string path, FileId file, int listen_fd, int wake_fd,
                               Callback callback)
    : path_(std::move(path)),
      file_(file),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      callback_(std::move(callback)),
      thread_([this] { serve(); }) {}

SingleInstance::~SingleInstance() {
  // The file goes first: a start from now on becomes the running instance instead of queueing
  // on a socket that is about to close.
  remove_if_same(path_, file_);
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::optional<SingleInstance::FileId> SingleInstance::file_id(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{.device = info.st_dev, .inode = info.st_ino};
}

void SingleInstance::remove_if_same(const std::string& path, FileId file) {
  const std::optional<FileId> current = file_id(path);
  if (current && current->device == file.device && current->inode == file.inode) {
    ::unlink(path.c_str());
  }
}

void SingleInstance::serve() const {
  std::array<pollfd, 2> fds{pollfd{.fd = wake_fd_, .events = POLLIN, .revents = 0},
                            pollfd{.fd = listen_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    std::optional<HandOver> hand_over = receive();
    if (hand_over && callback_) callback_(std::move(hand_over->args), std::move(hand_over->cwd));
  }
}

// Takes one connection and closes it before the hand-over is acted on.
std::optional<SingleInstance::HandOver> SingleInstance::receive() const {
  const UniqueFd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0 || !peer_is_same_user(connection.get())) return std::nullopt;
  const std::optional<std::string> message = read_message(connection.get());
  if (!message) return std::nullopt;
  return decode_message(*message);
}

// Reads to end of input, giving up on a peer that stalls past the deadline, sends too much,
// or when the instance is being destroyed.
std::optional<std::string> SingleInstance::read_message(int connection) const {
  const auto deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
  std::array<pollfd, 2> fds{pollfd{.fd = wake_fd_, .events = POLLIN, .revents = 0},
                            pollfd{.fd = connection, .events = POLLIN, .revents = 0}};
  std::string message;
  std::array<char, 16384> buffer{};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;  // interrupted, or the deadline check above ends it
    if (fds[0].revents != 0) return std::nullopt;
    const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) return message;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (message.size() + static_cast<std::size_t>(got) > kMaxMessageBytes) return std::nullopt;
    message.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace shell
