/*
 * Carries out the desktop helpers in two ways: through Xlib directly, to find a process's window
 * and ask it to close, and through external tools started by run_command, for screenshots, image
 * conversion and clicks. Each X helper opens its own display connection, which closes when the
 * helper returns. find_solid_block converts the screenshot to a binary PPM so it can scan the raw
 * pixels row by row.
 */
#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "api_bridge/child_process.h"
#include "support/process.h"

namespace morvane::e2e {
namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

DisplayPtr open_display(const std::string& name) {
  // XCloseDisplay is the deleter, so the connection closes on every return and on exceptions.
  DisplayPtr display(XOpenDisplay(name.c_str()), &XCloseDisplay);
  if (!display) throw std::runtime_error("cannot open X display " + name);
  return display;
}

std::optional<pid_t> window_pid(Display* display, Window window) {
  // Passing True means the atom is only looked up, never created; None then means no window can
  // carry a pid.
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &remaining, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<pid_t> pid;
  // Xlib hands back format-32 items as long values in memory, so the pid is read as a long even
  // where long is 64 bits.
  if (count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
  XFree(data);
  return pid;
}

}  // namespace

std::optional<unsigned long> find_window(const std::string& display_name, pid_t pid) {
  const auto display = open_display(display_name);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children,
                 &count) == 0) {
    return std::nullopt;
  }
  std::optional<unsigned long> found;
  // The loop stops at the first child whose pid matches and that is currently viewable; an
  // unmapped window of the same process is passed over.
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (window_pid(display.get(), children[i]) == pid &&
        XGetWindowAttributes(display.get(), children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

void request_close(const std::string& display_name, unsigned long window) {
  const auto display = open_display(display_name);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display.get(), window, False, NoEventMask, &event);
  XFlush(display.get());
}

int run_command(const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_environment,
                const std::filesystem::path& output) {
  // O_TRUNC clears whatever an earlier run left in the output file.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + output.string());
  auto child = api_bridge::ChildProcess::spawn({
      .program = argv.at(0),
      .arguments = {argv.begin() + 1, argv.end()},
      .working_directory = std::filesystem::current_path(),
      .environment = testing::environment_with(extra_environment),
      .stdout_fd = out,
      .stderr_fd = out,
  });
  ::close(out);
  if (!child) throw std::runtime_error("cannot run " + argv.at(0) + ": " + child.error());
  // Closing stdin first means a tool that reads input sees end of file instead of blocking.
  child->close_stdin();
  const auto status = child->wait();
  if (!status) throw std::runtime_error("cannot wait for " + argv.at(0));
  // Every status that success() rejects, whatever its exit code or signal, collapses to 1.
  return status->success() ? 0 : 1;
}

void screenshot(const std::string& display, const std::filesystem::path& png) {
  if (run_command({"import", "-display", display, "-window", "root", png.string()}) != 0) {
    throw std::runtime_error("screenshot failed");
  }
}

std::optional<std::pair<int, int>> find_solid_block(const std::filesystem::path& png, unsigned rgb,
                                                    int min_width, int min_height) {
  const auto ppm = png.string() + ".ppm";
  if (run_command({"convert", png.string(), "-depth", "8", "ppm:" + ppm}) != 0) {
    throw std::runtime_error("cannot convert " + png.string());
  }
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int width = 0;
  int height = 0;
  int max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  if (magic != "P6" || max != 255) throw std::runtime_error("unexpected PPM");
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));

  // rgb is read as 0xRRGGBB; for example, 0x18181b splits into r 0x18, g 0x18 and b 0x1b.
  const unsigned char r = (rgb >> 16) & 0xff;
  const unsigned char g = (rgb >> 8) & 0xff;
  const unsigned char b = rgb & 0xff;
  // Rows holding a run of at least min_width such pixels, grouped into bands of adjacent rows;
  // the first band at least min_height rows tall is the block.
  struct Band {
    int top = -1;
    int bottom = -1;
    int left = 0;
    int right = 0;
  } band;
  for (int y = 0; y < height; ++y) {
    int run = 0;
    int best_left = 0;
    int best_right = -1;
    for (int x = 0; x < width; ++x) {
      const auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      run = (p[0] == r && p[1] == g && p[2] == b) ? run + 1 : 0;
      // A run replaces the row's best only once it reaches min_width and is longer than the
      // current best. Because best_right starts at -1, the first qualifying run always wins. With
      // min_width 16, a row whose matching pixels span x 100 to 130 ends with best_left 100 and
      // best_right 130.
      if (run >= min_width && run > best_right - best_left + 1) {
        best_left = x - run + 1;
        best_right = x;
      }
    }
    // A row with no wide enough run ends the band: if the band is already tall enough the search
    // stops, otherwise it starts over.
    if (best_right < 0) {
      if (band.top >= 0 && band.bottom - band.top + 1 >= min_height) break;
      band = {};
      continue;
    }
    // Left and right come from the band's first row; later rows only extend bottom.
    if (band.top < 0) band = {y, y, best_left, best_right};
    band.bottom = y;
  }
  if (band.top < 0 || band.bottom - band.top + 1 < min_height) return std::nullopt;
  // The centre uses integer division; for example, a band spanning x 100 to 131 and y 50 to 69
  // gives (115, 59).
  return std::make_pair((band.left + band.right) / 2, (band.top + band.bottom) / 2);
}

void click(const std::string& display, int x, int y) {
  if (run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                  {"DISPLAY=" + display}) != 0) {
    throw std::runtime_error("xdotool click failed");
  }
}

}  // namespace morvane::e2e
