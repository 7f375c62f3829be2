// The dialogs that wait in a main loop of their own: end_dialogs() answers each one
// shown, nested ones too, as if it were closed, and none runs after it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/lorvex/workbench/dialog_run.h"

namespace {

using lorvex::end_dialogs;
using lorvex::run_dialog;

class DialogRun : public testing::Test {
protected:
    void TearDown() override { lorvex::allow_dialogs(); }
};

GtkWidget *new_box(GtkWidget *over) {
    return gtk_message_dialog_new(over ? GTK_WINDOW(over) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                  GTK_BUTTONS_CLOSE, "cannot write");
}

TEST_F(DialogRun, EndingAnswersEveryDialogThatWaitsAndNoneRunsAfter) {
    // A box over a box, each in its own loop: the inner one asked to end from a timer,
    // as the host does on SIGTERM.
    GtkWidget *outer = new_box(nullptr);
    GtkWidget *inner = new_box(outer);
    int inner_answer = 0;
    struct Run {
        GtkWidget *inner;
        int *answer;
    } run{inner, &inner_answer};
    g_timeout_add(50, [](gpointer data) -> gboolean {
        auto *r = static_cast<Run *>(data);
        g_timeout_add(50, [](gpointer) -> gboolean {
            end_dialogs();
            return G_SOURCE_REMOVE;
        }, nullptr);
        *r->answer = run_dialog(r->inner);
        return G_SOURCE_REMOVE;
    }, &run);
    // Should the boxes not end, they are answered otherwise after 5 s instead of holding the test.
    const guint guard = g_timeout_add(5000, [](gpointer data) -> gboolean {
        auto *r = static_cast<Run *>(data);
        gtk_dialog_response(GTK_DIALOG(r->inner), GTK_RESPONSE_NONE);
        gtk_dialog_response(GTK_DIALOG(gtk_window_get_transient_for(GTK_WINDOW(r->inner))), GTK_RESPONSE_NONE);
        return G_SOURCE_REMOVE;
    }, &run);
    EXPECT_EQ(run_dialog(outer), GTK_RESPONSE_DELETE_EVENT);
    g_source_remove(guard);
    EXPECT_EQ(inner_answer, GTK_RESPONSE_DELETE_EVENT);
    EXPECT_TRUE(lorvex::dialogs_ended());

    // Once ended, a dialog returns at once without showing.
    GtkWidget *later = new_box(nullptr);
    EXPECT_EQ(run_dialog(later), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_FALSE(gtk_widget_get_visible(later));
    gtk_widget_destroy(later);
    gtk_widget_destroy(inner);
    gtk_widget_destroy(outer);
}

TEST_F(DialogRun, AWindowThatIsNoModalDialogIsLeftAlone) {
    GtkWidget *tool = gtk_dialog_new();  // shown, not run: a tool window such as the transmit list
    int responses = 0;
    g_signal_connect(tool, "response", G_CALLBACK(+[](GtkDialog *, gint, gpointer n) { ++*static_cast<int *>(n); }),
                     &responses);
    gtk_widget_show(tool);
    end_dialogs();
    EXPECT_EQ(responses, 0);
    EXPECT_TRUE(gtk_widget_get_visible(tool));
    gtk_widget_destroy(tool);
}

}  // namespace
