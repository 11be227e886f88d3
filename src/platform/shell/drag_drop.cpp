// Files dragged onto the web view from outside become the page's drag
// events with their paths: drag-enter (paths), drag-over, drag-drop (paths),
// drag-leave. Drags that start inside the page, or carry no URI list, are
// left to the web view itself.
#include <vector>

#include "app/open_files.hpp"
#include "engine/json_write.hpp"
#include "platform/shell/shell_internal.hpp"

namespace tessmaril_lib::shell {

namespace {

enum class Phase { Idle, Entering, Inside, Dropping };

struct DragState {
  Phase phase = Phase::Idle;
  guint leave_timer = 0;
  double x = 0, y = 0;
};
DragState& drag() {
  static DragState* d = new DragState();
  return *d;
}

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool ours(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // a drag inside the app
  return g_list_find(gdk_drag_context_list_targets(ctx), uri_list()) != nullptr;
}

void emit(const char* event, const std::vector<std::string>& paths) {
  const DragState& d = drag();
  JsonWriter w;
  w.begin_object().key("paths").begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array().key("position").begin_object();
  w.key("x").number(static_cast<float>(d.x)).key("y").number(static_cast<float>(d.y));
  w.end_object().end_object();
  deliver_event(shell(), event, std::move(w).str());
}

void cancel_leave_timer() {
  if (drag().leave_timer) {
    g_source_remove(drag().leave_timer);
    drag().leave_timer = 0;
  }
}

// The drag state, updated to x, y, for a drag of files from outside; null
// for every other drag.
DragState* track(GdkDragContext* ctx, gint x, gint y) {
  if (!ours(ctx)) return nullptr;
  DragState& d = drag();
  cancel_leave_timer();
  d.x = x;
  d.y = y;
  return &d;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  DragState* tracked = track(ctx, x, y);
  if (!tracked) return FALSE;
  DragState& d = *tracked;
  if (d.phase == Phase::Idle) {
    d.phase = Phase::Entering;
    gtk_drag_get_data(widget, ctx, uri_list(), time);
  } else if (d.phase == Phase::Inside) {
    emit("drag-over", {});
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends a leave right before every drop; the leave only counts when no
// drop follows at once.
void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  DragState& d = drag();
  if (d.phase == Phase::Idle || d.phase == Phase::Dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  cancel_leave_timer();
  d.leave_timer = g_timeout_add(
      100,
      +[](gpointer) -> gboolean {
        DragState& st = drag();
        st.leave_timer = 0;
        if (st.phase == Phase::Inside || st.phase == Phase::Entering) {
          st.phase = Phase::Idle;
          emit("drag-leave", {});
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  DragState* d = track(ctx, x, y);
  if (!d) return FALSE;
  d->phase = Phase::Dropping;
  gtk_drag_get_data(widget, ctx, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer) {
  DragState& d = drag();
  if (d.phase != Phase::Entering && d.phase != Phase::Dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (auto p = path_from_file_url(*u)) paths.push_back(std::move(*p));
    g_strfreev(uris);
  }
  if (d.phase == Phase::Entering) {
    d.phase = Phase::Inside;
    emit("drag-enter", paths);
  } else {
    d.phase = Phase::Idle;
    emit("drag-drop", paths);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  }
}

}  // namespace

void connect_drag_and_drop(Shell& s) {
  GtkWidget* w = GTK_WIDGET(s.view);
  g_signal_connect(w, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(w, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(w, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(w, "drag-data-received", G_CALLBACK(on_data), nullptr);
}

}  // namespace tessmaril_lib::shell
