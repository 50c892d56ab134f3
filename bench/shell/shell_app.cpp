// The test application's start as a user meets it: the shell with its embedded pages opening
// one window on index.html. Runs until SIGTERM.

#include "first_paint.h"
#include "shell/app.h"
#include "shell/native.h"
#include "shell_bench_pages.h"

int main() {
  shell::App* running = nullptr;
  auto app = shell::Builder("Shell Bench", "dev.shell.bench")
                 .assets(shell_bench_pages())
                 .setup([&running](const shell::AppHandle& handle) {
                   shell::WindowSettings settings;
                   settings.label = "main";
                   settings.title = "Shell bench";
                   settings.url = "index.html";
                   settings.width = 1280;
                   settings.height = 840;
                   settings.centered = true;
                   if (handle.create_window(settings)) {
                     report_first_paint(shell::native_webview(*running, "main"));
                   }
                 })
                 .build();
  if (!app) return 1;
  running = &*app;
  return app->run({});
}
