// The workbench's tool windows: over the main window, closed by Escape or the close
// button by hiding, and kept for the next time.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include "platform/lorvex/workbench/tool_window.h"

namespace {

// Shows a tool window over a main window for each fixture test, hands it synthetic GDK events and
// checks whether it is still visible. A "destroy" handler adds to a counter, which is what tells
// hiding apart from destruction. The last test works without the fixture and passes a null main
// window, expecting no transient parent.
class ToolWindow : public testing::Test {
protected:
    void SetUp() override {
        main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        window = lorvex::tool_window_new("Bus statistics", main_window, 640, 480);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer n) { ++*static_cast<int *>(n); }),
                         &destroyed);
        gtk_widget_show_all(main_window);
        // Showing a toplevel realizes it, which creates the GdkWindow that the synthetic events
        // have to name.
        gtk_widget_show(window);
    }
    void TearDown() override {
        // The test owns a reference of its own, so the pointer stays valid through the destroy and
        // is released after it.
        gtk_widget_destroy(window);
        g_object_unref(window);
        gtk_widget_destroy(main_window);
    }

    // A key pressed in the window, as GTK hands it to the window; whether it was taken.
    bool press(guint keyval) {
        GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
        // gdk_event_free drops a reference on the event's window, so the event must be given one.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->key.keyval = keyval;
        event->key.time = GDK_CURRENT_TIME;
        const bool taken = gtk_widget_event(window, event);
        gdk_event_free(event);
        return taken;
    }
    bool shown() const { return gtk_widget_get_visible(window); }

    GtkWidget *main_window = nullptr;
    GtkWidget *window = nullptr;
    int destroyed = 0;
};

TEST_F(ToolWindow, StandsOverTheMainWindowWithItsTitleAndSize) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Bus statistics");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(window)), GTK_WINDOW(main_window));
    gint width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
}

TEST_F(ToolWindow, EscapeHidesItAndOtherKeysLeaveItOpen) {
    EXPECT_FALSE(press(GDK_a));
    EXPECT_TRUE(shown());
    EXPECT_TRUE(press(GDK_Escape));
    EXPECT_FALSE(shown());
    gtk_widget_show(window);  // and it opens again as it was
    EXPECT_TRUE(shown());
    EXPECT_EQ(destroyed, 0);
}

TEST_F(ToolWindow, TheCloseButtonHidesItRatherThanDestroyingIt) {
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    // For a delete event that no handler takes, gtk_main_do_event destroys the widget itself.
    // Sending it through gtk_widget_event, as press does, would leave out that default.
    gtk_main_do_event(event);
    gdk_event_free(event);
    EXPECT_FALSE(shown());
    EXPECT_EQ(destroyed, 0);
}

TEST(ToolWindowAlone, WithoutAMainWindowItStandsAlone) {
    GtkWidget *window = lorvex::tool_window_new("Send frames", nullptr, 520, 320);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(window)), nullptr);
    gtk_widget_destroy(window);
    g_object_unref(window);
}

}  // namespace
