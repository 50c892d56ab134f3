/*
 * Gives each web view a heap Probe owned through the view's object data and shared by two
 * handlers: the load handler marks the first finished load and queues a redraw, and the draw
 * handler, run after the default one, prints the marker once after that.
 */
#include "first_paint.h"

#include <cstdio>

namespace {

struct Probe {
  bool loaded = false;
  bool painted = false;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, Probe* probe) {
  if (event != WEBKIT_LOAD_FINISHED || probe->loaded) return;
  probe->loaded = true;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

gboolean on_draw(GtkWidget* /*widget*/, cairo_t* /*cairo*/, Probe* probe) {
  if (probe->loaded && !probe->painted) {
    probe->painted = true;
    std::fputs("painted\n", stdout);
    std::fflush(stdout);
  }
  return FALSE;
}

}  // namespace

void report_first_paint(WebKitWebView* view) {
  auto* probe = new Probe;  // lives as long as the view
  g_object_set_data_full(G_OBJECT(view), "first-paint-probe", probe,
                         [](gpointer data) { delete static_cast<Probe*>(data); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), probe);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), probe);
}
