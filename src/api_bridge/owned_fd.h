/*
 * Holds one file descriptor and closes it on reset, reassignment or destruction; it can be moved
 * but not copied, and -1 marks that none is held.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace morvane::api_bridge {

// Closes a descriptor at scope exit unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  // The self check stops a self-move from closing the descriptor it would then keep.
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace morvane::api_bridge
