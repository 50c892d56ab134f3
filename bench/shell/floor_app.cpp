// The floor: the least a GTK program needs to show the same page in WebKitGTK. Runs until
// SIGTERM.

#include <gtk/gtk.h>

#include "first_paint.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  report_first_paint(WEBKIT_WEB_VIEW(view));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "file://" SHELL_BENCH_PAGES "/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
