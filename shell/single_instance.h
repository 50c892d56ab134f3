#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell {

// Keeps one running instance per user and application identifier. The first process to
// start listens on a Unix-domain socket; a later start connects, hands over its working
// directory and arguments, and ends. Only peers of the same effective user are trusted in
// either direction, and the socket file is created with mode 0600.
class SingleInstance {
 public:
  // Runs on the listener thread, once per hand-over received. It must not throw and must
  // not destroy the SingleInstance that called it.
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;
  enum class Outcome {
    HandedOver,   // a running instance took over: end the process with status 0 at once
    Listening,    // this process is the running instance
    NotListening  // run normally, without single-instance protection
  };

  struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const HandOver&) const = default;
  };

  // "/tmp/{}_si.sock" with every '.' and '-' of the identifier replaced by '_'.
  static std::string socket_path(std::string_view identifier);

  // The wire format: the working directory, two NULs, then the arguments joined with single
  // NULs, every part made valid UTF-8 (invalid bytes become U+FFFD). An empty argument list
  // and a list of one empty argument encode alike and decode as an empty list.
  static std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);
  // Splits at the first NUL pair; nullopt when there is none.
  static std::optional<HandOver> decode_message(std::string_view message);

  // Tries to hand `args` (program first) and the current directory over to a running
  // instance; otherwise becomes the running instance. Returns the listening instance when
  // `*outcome` is Listening, null otherwise. Nothing is logged.
  static std::unique_ptr<SingleInstance> start(std::string_view identifier,
                                               const std::vector<std::string>& args,
                                               Callback callback, Outcome* outcome);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Removes the socket file if it is still ours, then stops listening. Waits for a callback
  // in progress to return.
  ~SingleInstance();

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
  };

  SingleInstance(std::string path, FileId file, int listen_fd, int wake_fd, Callback callback);
  static std::optional<FileId> file_id(const std::string& path);
  static void remove_if_same(const std::string& path, FileId file);
  static std::unique_ptr<SingleInstance> listen_at(const std::string& path, Callback callback);
  static std::optional<FileId> place_listening(int listener, const std::string& staged,
                                               const std::string& path);
  void serve() const;
  std::optional<HandOver> receive() const;
  std::optional<std::string> read_message(int connection) const;

  std::string path_;
  FileId file_;
  int listen_fd_;
  int wake_fd_;
  Callback callback_;
  std::thread thread_;
};

}  // namespace shell
