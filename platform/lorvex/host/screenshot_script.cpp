// The --click / --screenshot script of a run: the named buttons clicked in turn, each
// when the plug-in allows release, then, after --wait, a PNG of the window.
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "base/file_replace.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/output_paths.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace lorvex {

void Host::fail_script(int status, const std::string &message) {
    if (exit_status_ == 0) {
        exit_status_ = status;
        exit_error_ = message;
    }
    request_close();
}

gboolean Host::on_script_step(gpointer data) {
    auto *self = static_cast<Host *>(data);
    const Options &o = self->options_;
    if (self->window_ == nullptr) {
        self->script_source_ = 0;
        return FALSE;
    }
    if (!gtk_widget_get_mapped(self->window_)) return TRUE;
    // The panes come a frame after the panel: a click or a screenshot waits for them.
    if (self->workspace_ && !self->workspace_->panes_built()) return TRUE;
    // A click starts when the plug-in allows release, i.e. no long operation runs.
    if (self->next_click_ < o.clicks.size()) {
        if (self->release_disabled_) return TRUE;
        const std::string &text = o.clicks[self->next_click_++];
        ClickResult r = click_button(self->window_, text);
        if (r != ClickResult::clicked) {
            self->script_source_ = 0;
            self->fail_script(2, r == ClickResult::not_found
                                     ? "no button '" + text + "' in the window"
                                     : "button '" + text + "' is disabled or hidden");
            return FALSE;
        }
        return TRUE;
    }
    if (o.screenshot_path.empty()) {
        self->script_source_ = 0;
        return FALSE;
    }
    if (self->screenshot_due_us_ < 0) {
        self->screenshot_due_us_ = g_get_monotonic_time() + static_cast<int64_t>(o.wait_seconds * 1e6);
    }
    const int64_t left_us = self->screenshot_due_us_ - g_get_monotonic_time();
    if (left_us > 0) {
        // One wake-up when the wait is over, not a poll every 20 ms while it lasts.
        self->script_source_ = g_timeout_add(guint(left_us / 1000 + 1), &Host::on_script_step, self);
        return FALSE;
    }
    self->script_source_ = 0;
    std::string err;
    if (!self->save_screenshot(o.screenshot_path, &err)) {
        self->fail_script(2, err);
    } else {
        self->request_close();
    }
    return FALSE;
}

bool Host::save_screenshot(const std::string &path, std::string *error) {
    if (window_ == nullptr || !gtk_widget_get_mapped(window_)) {
        *error = "cannot take a screenshot: the window is not shown";
        return false;
    }
    // Let pending expose events paint the window before it is read back.
    for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    gdk_window_process_all_updates();
    gdk_flush();
    // The window may reach past the edge of the screen (Xvfb's screen is small), and
    // what lies outside the screen is not kept by the X server: have GTK paint the
    // whole window into a pixmap of its own, and read the window back only if that fails.
    GdkPixbuf *pixbuf = nullptr;
    if (GdkPixmap *pixmap = gtk_widget_get_snapshot(window_, nullptr)) {
        int width = 0;
        int height = 0;
        gdk_drawable_get_size(GDK_DRAWABLE(pixmap), &width, &height);
        pixbuf = gdk_pixbuf_get_from_drawable(nullptr, GDK_DRAWABLE(pixmap), nullptr, 0, 0, 0, 0, width,
                                              height);
        g_object_unref(pixmap);
    }
    if (pixbuf == nullptr) {
        GdkWindow *gw = gtk_widget_get_window(window_);
        int width = 0;
        int height = 0;
        gdk_drawable_get_size(GDK_DRAWABLE(gw), &width, &height);
        pixbuf = gdk_pixbuf_get_from_drawable(nullptr, GDK_DRAWABLE(gw), nullptr, 0, 0, 0, 0, width, height);
    }
    if (pixbuf == nullptr) {
        *error = "cannot read the window back for the screenshot";
        return false;
    }
    // Encoded in memory, then written to a temporary file beside the target and
    // renamed over it: the file appears whole or not at all.
    std::string problem = screenshot_path_problem(path);
    if (!problem.empty()) {
        g_object_unref(pixbuf);
        *error = problem;
        return false;
    }
    GError *err = nullptr;
    gchar *png = nullptr;
    gsize size = 0;
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        *error = "cannot write screenshot " + path + ": " + err->message;
        g_error_free(err);
        return false;
    }
    const char *written = nullptr;
    ok = file_write_whole(path.c_str(), png, size, &written) == 0;
    g_free(png);
    if (!ok) *error = "cannot write screenshot " + path + ": " + written;
    return ok;
}

}  // namespace lorvex
