#pragma once

#include <sys/types.h>

#include <string>

namespace shell::testing {

// An X server of its own (Xvfb), for a test that moves the one pointer of a display and must not
// find another test's window under it, or a measurement that must not share the display.
class PrivateDisplay {
 public:
  PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay();
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace shell::testing
