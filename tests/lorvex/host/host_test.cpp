// The host run in this process with the stub plug-in: lifecycle and session calls,
// frames through the simulated bus, refused sends, and closing while the plug-in has
// disabled release.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "tests/lorvex/stub_host_test.h"
#include "tests/fixtures/stub_log.h"

// Under AddressSanitizer: whole stacks for allocations made through GLib (built
// without frame pointers), so that tests/lsan.supp can tell GTK's own leaks in the
// file chooser from ours. Unused in other builds.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using Lines = std::vector<std::string>;

// Tests fill in options first and call start() afterwards, because the host is built from the
// options as they stand at that moment. Loops over cases end a round with host.reset(), so helpers
// look things up in the current host and keep no widget between calls.
class HostInProcess : public StubHostTest {
protected:
    void SetUp() override {
        StubHostTest::SetUp();
        // Without a bus nothing the stub sends goes out; a test that needs frames sets
        // BusKind::sim before start().
        options.bus = lorvex::BusKind::none;
    }

    // Reads the file afresh on each call, so the result covers what was logged up to now. The log
    // grows over a whole test; where a later check must not match earlier lines, the test removes
    // the file first.
    Lines log() const { return read_lines(plugin_log()); }

    GtkWidget *spin() const { return lorvex::find_first_by_type(host->panel(), GTK_TYPE_SPIN_BUTTON); }

    // A failed ASSERT in a helper leaves only the helper: the test body goes on after a click that
    // did not land.
    void click(const char *label) { ASSERT_EQ(lorvex::click_button(host->window(), label), lorvex::ClickResult::clicked); }

    // A delete event as the window manager sends it when the user closes the window.
    void close_window() {
        // The window must be realized, since the event carries its GdkWindow; that is why the
        // tests call gtk_widget_show_now() before they close it.
        GdkEvent *event = gdk_event_new(GDK_DELETE);
        // gdk_event_free() drops a reference to the event's window, so the event needs one of its
        // own. Without the extra ref the widget's reference would be dropped instead.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(host->window())));
        event->any.send_event = TRUE;
        // Dispatches the event here and now, without a turn of the main loop, so the host's answer
        // can be checked as soon as close_window() returns.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }

};

// The session holds three kinds of entry: an integer that reaches the plug-in (12), a value that
// does not parse, where the logged 1 is the plug-in's own preset, and a group of someone else. The
// last two must come through the save at exit unchanged.
TEST_F(HostInProcess, StoredKeysGoThroughPhaseOneThenPhaseTwoAndAreSavedAtExit) {
    write_file(options.session_path,
               "[Stub Panel]\nps_nodesel=12\nother=not a number\n[Someone Else]\nkey=kept\n");
    start();
    EXPECT_EQ(log(), (Lines{"init", "load 1 ps_nodesel 12", "load 1 other 1", "load 2"}))
        << "a value that is no integer leaves the plug-in's preset";
    EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin())), 12);
    // Changed after loading, so that the "save 44" below has to come from the live widget and not
    // from the 12 that was stored.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin()), 44);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(host->window())), "Stub Panel");
    EXPECT_EQ(lorvex::click_button(host->window(), "Hidden"), lorvex::ClickResult::insensitive)
        << "the host shows the panel, not the widgets the plug-in hid";
    EXPECT_EQ(host->status_text(), "No bus: frames from the plug-in are refused");

    // The values are collected before the plug-in is released, and the log fixes that order: "save
    // 44", then "release".
    host->shutdown();
    EXPECT_EQ(log(), (Lines{"init", "load 1 ps_nodesel 12", "load 1 other 1", "load 2", "save 44", "release"}));
    EXPECT_EQ(host->window(), nullptr);
    const std::string text = read_file(options.session_path);
    EXPECT_NE(text.find("ps_nodesel=44"), std::string::npos) << text;
    // The stored text is written back as it was; the preset 1 that stood in for it during the run
    // does not replace it.
    EXPECT_NE(text.find("other=not a number"), std::string::npos) << text;
    EXPECT_NE(text.find("[Someone Else]\nkey=kept"), std::string::npos) << text;
    // A repeated shutdown must do nothing: a second release would show up as a second line in the
    // log.
    host->shutdown();
    EXPECT_EQ(lines_starting(log(), "release").size(), 1u) << "released once";
}

// The corrupt file contains a valid ps_nodesel=9, but its last line is no key-file syntax, so the
// file is rejected as a whole. The spin button shows 1, not 9, and the content is kept under
// ".bad".
TEST_F(HostInProcess, MissingOrCorruptSessionStartsFromDefaults) {
    const struct {
        const char *what;
        const char *content;  // null: no file
    } cases[] = {{"missing", nullptr}, {"corrupt", "[Stub Panel]\nps_nodesel=9\nno key here\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the same paths, and the host of the first one saves a session when it
        // goes. Log, session and ".bad" copy are cleared so that neither case sees the other's
        // files.
        std::remove(plugin_log().c_str());
        std::remove(options.session_path.c_str());
        std::remove((options.session_path + ".bad").c_str());
        if (c.content) write_file(options.session_path, c.content);
        start();
        // With no stored keys there are no "load 1" lines, yet phase two is still called once.
        EXPECT_EQ(log(), (Lines{"init", "load 2"}));
        EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin())), 1);
        if (c.content) {
            ASSERT_EQ(host->warnings().size(), 1u);
            EXPECT_NE(host->warnings()[0].find("kept as " + options.session_path + ".bad"), std::string::npos);
            EXPECT_EQ(read_file(options.session_path + ".bad"), c.content);
        } else {
            EXPECT_TRUE(host->warnings().empty());
        }
        // Destroying the host saves the session too, so even a start from nothing leaves a file
        // with the default in it.
        host.reset();
        EXPECT_NE(read_file(options.session_path).find("ps_nodesel=1"), std::string::npos);
    }
}

// The default is also 1, so the spin button alone cannot tell a stored 1 from a rejected value;
// the warning does. 257 is 256 + 1 and 4294967297 is 2^32 + 1: cut to 8 or 32 bits, both would
// pass as node 1, so the range has to be checked on the full number.
TEST_F(HostInProcess, StoredNodeIdOutsideOneTo127IsReportedAndLeavesTheDefault) {
    const struct {
        const char *stored;
        int shown;
        bool warned;
    } cases[] = {
        {"127", 127, false}, {"1", 1, false},  {"0", 1, true},    {"128", 1, true},
        {"257", 1, true},    {"-1", 1, true},  {"five", 1, true}, {"4294967297", 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        std::remove(plugin_log().c_str());
        // Written anew in each round, since the previous host saved its own value to this path
        // when it was reset.
        write_file(options.session_path, std::string("[Stub Panel]\nps_nodesel=") + c.stored + "\n");
        start();
        EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin())), c.shown);
        if (c.warned) {
            // Entry 0 is "init", so entry 1 is the phase-one load. The key is still offered to the
            // plug-in, with the default in place of the stored value.
            EXPECT_EQ(log().at(1), "load 1 ps_nodesel 1") << "the plug-in keeps its default";
            ASSERT_EQ(host->warnings().size(), 1u);
            EXPECT_EQ(host->warnings()[0], std::string("session value ps_nodesel=") + c.stored +
                                               " is not a node-id (1 to 127); using the default");
        } else {
            EXPECT_TRUE(host->warnings().empty());
        }
        host.reset();
    }
}

// The file is read straight after the click, with the host still running and no main loop turned
// by the test, so neither the save at exit nor a deferred write could account for the 9.
TEST_F(HostInProcess, AutosaveWritesTheFileBeforeItReturns) {
    start();
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin()), 9);
    click("Save");
    EXPECT_EQ(lines_starting(log(), "save").back(), "save 9");
    EXPECT_NE(read_file(options.session_path).find("[Stub Panel]\nps_nodesel=9"), std::string::npos);
}

TEST_F(HostInProcess, FramesCrossTheSimBusThroughTheMainLoopAndAreTraced) {
    options.bus = lorvex::BusKind::sim;
    options.trace_path = tmp.file("trace.log");
    start();
    EXPECT_EQ(host->status_text(), "Bus: simulated HV module, node-id 1 (sim0)");
    // let the module finish its power-on boot, so that it hears the reset
    ASSERT_TRUE(lorvex::iterate_until([&] { return has_line(log(), "frame 701 0 00"); }, 3000));
    // The power-on boot already logged the same "frame 701 0 00". Clearing the log makes the wait
    // below depend on the answer to the reset.
    std::remove(plugin_log().c_str());

    click("Resetnode");
    // The whole log is compared, not searched: had a frame been delivered from inside the send, a
    // further line would stand here. Delivery has to wait for the main loop, which runs in the
    // next wait.
    EXPECT_EQ(log(), (Lines{"sent 000 1"})) << "nothing is delivered while the plug-in sends";
    ASSERT_TRUE(lorvex::iterate_until([&] { return has_line(log(), "frame 701 0 00"); }, 3000));
    EXPECT_EQ(log().at(1), "rx 1");

    // Within the trace's flush interval, without a flush from here.
    ASSERT_TRUE(lorvex::iterate_until([&] { return read_lines(options.trace_path).size() >= 2; }, 1000));
    const Lines trace = read_lines(options.trace_path);
    // 000#8101 is the CANopen network command 0x81, reset node, addressed to node 1; the T marks
    // it as sent.
    auto sent = std::find_if(trace.begin(), trace.end(),
                             [](const std::string &l) { return g_str_has_suffix(l.c_str(), " sim0 000#8101 T"); });
    ASSERT_NE(sent, trace.end());
    // The search begins at the sent frame, because the boot-up message 701#00 from power-on may be
    // in the trace as well. Only one that follows the reset counts as its answer.
    EXPECT_TRUE(std::any_of(sent, trace.end(),
                            [](const std::string &l) { return g_str_has_suffix(l.c_str(), " sim0 701#00 R"); }));
    // Received frames are not counted: the trace has both directions, the counter just the one
    // reset.
    EXPECT_EQ(host->frames_sent(), 1u);
}

// The two refusals come from different places: without a bus no frame goes out, while on the
// simulated bus it is the frame that is wrong, with 9 data bytes where classic CAN allows 8. Both
// times the plug-in sees a 0 from its send call.
TEST_F(HostInProcess, RefusedSendsReturnZeroAndSayWhy) {
    const struct {
        lorvex::BusKind bus;
        const char *button;
        const char *logged;
        const char *warning;  // null: none
    } cases[] = {
        {lorvex::BusKind::none, "Reset node", "sent 000 0", nullptr},
        {lorvex::BusKind::sim, "Send bad", "sent 123 0", "frame length 9 is more than 8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        options.bus = c.bus;
        options.bus_given = true;  // as --bus: not the bus the session kept from the case before
        options.trace_path = tmp.file("trace.log");
        start();
        click(c.button);
        EXPECT_TRUE(has_line(log(), c.logged));
        if (c.warning) {
            ASSERT_FALSE(host->warnings().empty());
            EXPECT_EQ(host->warnings().back(), c.warning);
            EXPECT_EQ(host->status_text(), c.warning);
        }
        EXPECT_EQ(host->frames_sent(), 0u);
        // Without the flush an empty file could merely mean that the trace was still buffered.
        host->flush_trace();
        EXPECT_EQ(read_file(options.trace_path), "") << "refused frames are not on the bus";
        host.reset();
    }
}

TEST_F(HostInProcess, RefusalIsReportedAgainWhenItComesBackAfterSendsWentOut) {
    options.bus = lorvex::BusKind::sim;
    start();
    click("Send bad");
    click("Send bad");
    EXPECT_EQ(host->warnings(), Lines{"frame length 9 is more than 8"}) << "once for a run of the same refusal";
    // A send that goes out ends the run of refusals, so the same refusal counts as new afterwards.
    // The warnings go from one after two bad sends to two after the third.
    click("Resetnode");
    EXPECT_EQ(host->status_text(), "Sending on sim0 again");
    click("Send bad");
    EXPECT_EQ(host->warnings(), (Lines{"frame length 9 is more than 8", "frame length 9 is more than 8"}));
    EXPECT_EQ(host->status_text(), "frame length 9 is more than 8");
}

TEST_F(HostInProcess, TraceWriteErrorIsShownOnceAndTheRunGoesOn) {
    options.bus = lorvex::BusKind::sim;
    // On Linux this device opens normally and fails writes with "no space left". The host
    // therefore starts, and the error turns up later, when the trace is flushed from the main
    // loop.
    options.trace_path = "/dev/full";
    start();
    click("Resetnode");
    const std::string message =
        "cannot write trace file /dev/full: No space left on device; tracing stopped, the trace is incomplete";
    ASSERT_TRUE(lorvex::iterate_until([&] { return !host->warnings().empty(); }, 1000));
    EXPECT_EQ(host->status_text(), message);
    click("Resetnode");
    // Two flush intervals leave time for another failing write; if tracing had not stopped, a
    // second warning would appear.
    lorvex::iterate_main_loop_for(2 * lorvex::TraceFile::kFlushIntervalMs);
    EXPECT_EQ(host->warnings(), Lines{message});
    EXPECT_EQ(lines_starting(log(), "sent 000 1").size(), 2u) << "frames still go out";
}

// "Busy" makes the plug-in disable its release and "Done" enables it again. In between, a close is
// only noted: the window stays, with a watch cursor and a busy text, and the noted close is
// carried out on the enable.
TEST_F(HostInProcess, ClosingWhileTheReleaseIsDisabledWaitsForTheEnable) {
    start();
    gtk_widget_show_now(host->window());
    click("Busy");
    close_window();
    EXPECT_FALSE(host->finished());
    EXPECT_TRUE(host->close_pending());
    EXPECT_NE(host->window(), nullptr);
    GdkCursor *cursor = gdk_window_get_cursor(gtk_widget_get_window(host->window()));
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(gdk_cursor_get_cursor_type(cursor), GDK_WATCH);
    EXPECT_EQ(host->status_text(), lorvex::kBusyClosingText);
    close_window();  // a second close changes nothing
    EXPECT_FALSE(host->finished());
    EXPECT_FALSE(has_line(log(), "release"));

    // No second close is needed, nor a turn of the main loop by the test: the enable inside this
    // click finishes the host.
    click("Done");
    ASSERT_TRUE(host->finished());
    // The window still exists once the host is finished. A null cursor means that the window has
    // none of its own again, so the busy look is gone.
    EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(host->window())), nullptr);
    EXPECT_EQ(host->status_text(), "No bus: frames from the plug-in are refused");
    std::string error;
    EXPECT_EQ(host->run(&error), 0) << "the main loop does not start again once finished";
    EXPECT_EQ(lines_starting(log(), "release").size(), 1u);
}

// The counterpart to the test above: a disable that was lifted before the close must leave nothing
// behind that delays it.
TEST_F(HostInProcess, ClosingWhenNotBusyFinishesAtOnce) {
    start();
    gtk_widget_show_now(host->window());
    click("Busy");
    click("Done");
    close_window();
    EXPECT_TRUE(host->finished());
    EXPECT_FALSE(host->close_pending());
}

// Clicks run in order and the first failure decides the result. In the first case "Save" works and
// "Nope" then gives status 2. A button that is missing and one that cannot be pressed are told
// apart in the error text.
TEST_F(HostInProcess, ClickScriptFailuresEndTheRunWithStatusTwo) {
    const struct {
        std::vector<std::string> clicks;
        int status;
        const char *error;
    } cases[] = {
        {{"Save", "Nope"}, 2, "no button 'Nope' in the window"},
        {{"Locked"}, 2, "button 'Locked' is disabled or hidden"},
        {{"Save"}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::remove(plugin_log().c_str());
        options.clicks = c.clicks;
        options.screenshot_path = tmp.file("shot.png");
        options.wait_seconds = 0;
        start();
        std::string error;
        EXPECT_EQ(host->run(&error), c.status);
        EXPECT_EQ(error, c.error);
        // Counted before host.reset(), so it is run() itself that releases the plug-in, after a
        // failed script as after a good one.
        EXPECT_EQ(lines_starting(log(), "release").size(), 1u) << "an ordinary shutdown all the same";
        EXPECT_EQ(file_exists(options.screenshot_path), c.status == 0);
        host.reset();
        // A screenshot left over from a successful case would make a later failing case look as if
        // it had taken one.
        std::remove(options.screenshot_path.c_str());
    }
}

TEST_F(HostInProcess, ScreenshotIsAPngOfTheWholeWindow) {
    options.screenshot_path = tmp.file("shot.png");
    options.wait_seconds = 0.1;
    start();
    std::string error;
    ASSERT_EQ(host->run(&error), 0) << error;
    GError *err = nullptr;
    GdkPixbuf *png = gdk_pixbuf_new_from_file(options.screenshot_path.c_str(), &err);
    // The streamed message is evaluated only when the assertion fails, so err is not touched while
    // it is null.
    ASSERT_NE(png, nullptr) << err->message;
    // Lower bounds only, since theme and fonts decide the exact size.
    EXPECT_GT(gdk_pixbuf_get_width(png), 40);
    EXPECT_GT(gdk_pixbuf_get_height(png), 100) << "seven buttons, a spin button and the status bar";
    g_object_unref(png);
}

// One interface that does not exist, one that exists but is the loopback, and one trace file in a
// directory that is not there. The log and the session are checked after the loop, so one line
// from the plug-in in any of the three cases fails the test.
TEST_F(HostInProcess, StartFailuresCallNothingInThePlugin) {
    const struct {
        lorvex::BusKind bus;
        const char *interface;
        const char *trace;
        const char *error;
    } cases[] = {
        {lorvex::BusKind::socketcan, "nosuchcan0", "", "no such CAN interface: nosuchcan0"},
        {lorvex::BusKind::socketcan, "lo", "", "lo is not a CAN interface"},
        {lorvex::BusKind::none, "", "/nonexistent-dir/t.log",
         "cannot open trace file /nonexistent-dir/t.log: No such file or directory"},
    };
    for (const auto &c : cases) {
        options.bus = c.bus;
        options.interface = c.interface;
        options.trace_path = c.trace;
        std::string error;
        // Calls Host::start() directly, since here the null result and the error text are what is
        // tested.
        EXPECT_EQ(lorvex::Host::start(options, &error), nullptr);
        EXPECT_EQ(error, c.error);
        // A failed start must not stay registered as the current host.
        EXPECT_EQ(lorvex::Host::current(), nullptr);
    }
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(file_exists(options.session_path));
}

}  // namespace

namespace {

// Answers the next file chooser that the window opens as a user pressing its Save
// button would, with the name it proposes; cancels it instead if it is still open ten
// seconds after that (Save refused, as on "Recently Used" with no folder chosen; the
// chooser checks the file's existence in the background before it answers).
class ChooserResponder {
public:
    // The chooser opens and is answered inside the click that asks for it, so the answer has to
    // come from a timer installed beforehand. The timer holds a plain pointer to this object,
    // which must therefore stay where it is until the destructor removes the source.
    ChooserResponder() { source_ = g_timeout_add(20, &ChooserResponder::step, this); }
    ~ChooserResponder() {
        if (source_ != 0) g_source_remove(source_);
    }
    // Pressing Save is not enough: if the chooser is still open ten seconds later, refused_ is set
    // as well and the answer no longer counts.
    bool answered() const { return answered_ && !refused_; }
    const std::string &proposed() const { return proposed_; }  // the path shown when it opened

private:
    // The list belongs to the caller, but the windows in it carry no reference, so only the list
    // is freed. Hidden choosers are passed over.
    static GtkWidget *open_chooser() {
        GtkWidget *found = nullptr;
        GList *all = gtk_window_list_toplevels();
        for (GList *l = all; l != nullptr; l = l->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
                found = GTK_WIDGET(l->data);
            }
        }
        g_list_free(all);
        return found;
    }
    // Runs every 20 ms in three stages: wait for a chooser, press Save once it names a file, then
    // watch that it closes. Both time limits compare microseconds of the monotonic clock, so 10 *
    // G_USEC_PER_SEC is 10,000,000.
    static gboolean step(gpointer data) {
        auto *self = static_cast<ChooserResponder *>(data);
        GtkWidget *dialog = open_chooser();
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        // The first limit counts from the moment the chooser is first seen, not from construction;
        // 0 means not seen yet.
        if (self->opened_at_ == 0) self->opened_at_ = g_get_monotonic_time();
        if (!self->answered_) {
            // As a user does: Save once the dialog shows the folder and the name.
            gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (name != nullptr) {
                self->proposed_ = name;
                // Never reset, so Save is pressed once and one responder serves one dialog. Tests
                // make a new one for the next.
                self->answered_ = true;
                self->answered_at_ = g_get_monotonic_time();
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            } else if (g_get_monotonic_time() - self->opened_at_ > 10 * G_USEC_PER_SEC) {
                self->refused_ = true;  // it never showed a file to save to
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            }
            g_free(name);
        } else if (g_get_monotonic_time() - self->answered_at_ > 10 * G_USEC_PER_SEC) {
            self->refused_ = true;
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        // The source is kept even after an answer, so source_ stays a valid id for the destructor
        // to remove.
        return G_SOURCE_CONTINUE;
    }

    guint source_ = 0;
    bool answered_ = false;
    bool refused_ = false;
    int64_t opened_at_ = 0;
    int64_t answered_at_ = 0;
    std::string proposed_;
};

// Runs in a directory and with a home of the test's own.
class SaveDialogs : public HostInProcess {
protected:
    // Home and current directory belong to the whole process, so the old values are noted before
    // either is changed. The home is the temporary directory, which is why the expected status
    // texts write paths under it as "~/...".
    void SetUp() override {
        HostInProcess::SetUp();
        options.eds_path = TESK_EDS_PATH;
        const char *home = std::getenv("HOME");
        old_home_ = home != nullptr ? home : "";
        gchar *cwd = g_get_current_dir();
        old_cwd_ = cwd;
        g_free(cwd);
        setenv("HOME", tmp.path().c_str(), 1);
        // GTK+ 2's chooser keeps its settings in ~/.config/gtk-2.0, and loses a path
        // string when it has to create that folder: a home that has it, as any home
        // where GTK+ 2 programs ran.
        g_mkdir_with_parents(tmp.file(".config/gtk-2.0").c_str(), 0700);
        g_mkdir(tmp.file("work").c_str(), 0700);
        g_mkdir(tmp.file("elsewhere").c_str(), 0700);
        ASSERT_EQ(chdir(tmp.file("work").c_str()), 0);
    }
    void TearDown() override {
        // Reported without stopping, so that the home is put back even if the directory cannot be.
        // Later tests in this process would otherwise inherit both.
        if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd_;
        setenv("HOME", old_home_.c_str(), 1);
    }

    std::string old_home_;
    std::string old_cwd_;
};

}  // namespace

TEST_F(SaveDialogs, SaveWithTheProposedNameWritesTheFileAndSaysWhatWentWhere) {
    // The home has no ~/.local/share: GTK would warn on the terminal.
    std::vector<std::string> warnings;
    // The lambda captures nothing, as it has to convert to a plain C callback; the list travels as
    // user data instead. It is installed before start(), so warnings from building the window are
    // caught too.
    const guint handler = g_log_set_handler(
        "Gtk", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer list) {
            static_cast<std::vector<std::string> *>(list)->push_back(message);
        },
        &warnings);
    start();
    // The panes' buttons are there a frame after the window.
    ASSERT_TRUE(lorvex::iterate_until([&] { return host->workspace()->panes_built(); }, 5000));
    // Three frames on the bus, one a TPDO1 of the panel's node 1.
    std::vector<can_frame> frames(3);
    // By CANopen's default identifiers 0x701 and 0x702 are heartbeats of nodes 1 and 2, and 0x181
    // is 0x180 + 1, the TPDO1 of node 1. Its eight data bytes stay zero.
    frames[0].identifier = 0x701, frames[0].length = 1, frames[0].data[0] = 0x05;
    frames[1].identifier = 0x181, frames[1].length = 8;
    frames[2].identifier = 0x702, frames[2].length = 1, frames[2].data[0] = 0x7F;
    host->receive_batch(frames);
    host->workspace()->refresh();

    {
        // Made before the click and gone at the end of the block, so its timer cannot act on the
        // next dialog.
        ChooserResponder responder;
        click("Save log...");
        EXPECT_TRUE(responder.answered()) << "Save was refused";
        EXPECT_EQ(responder.proposed(), tmp.file("work/lorvex-bus.log")) << "the current directory at first";
    }
    // One line for each frame and no header, unlike the recording further down.
    EXPECT_EQ(read_lines(tmp.file("work/lorvex-bus.log")).size(), 3u);
    EXPECT_EQ(host->status_text(), "Saved 3 frames to ~/work/lorvex-bus.log");

    // The next dialog opens where the last save went, not in the current directory.
    ASSERT_EQ(chdir(tmp.file("elsewhere").c_str()), 0);
    {
        ChooserResponder responder;
        click("Save as PNG...");
        EXPECT_TRUE(responder.answered());
        // The current directory is "elsewhere" by now; a proposal taken from it would be
        // elsewhere/lorvex-plot.png.
        EXPECT_EQ(responder.proposed(), tmp.file("work/lorvex-plot.png"));
    }
    GdkPixbuf *png = gdk_pixbuf_new_from_file(tmp.file("work/lorvex-plot.png").c_str(), nullptr);
    EXPECT_NE(png, nullptr);
    if (png != nullptr) g_object_unref(png);
    EXPECT_EQ(host->status_text(), "Saved the chart to ~/work/lorvex-plot.png");

    // Kept outside the block, because the responder ends with it. The proposed name is not known
    // in advance, so only its beginning and its ending are checked.
    std::string path;
    {
        ChooserResponder responder;
        click("Record");
        EXPECT_TRUE(responder.answered());
        path = responder.proposed();
    }
    ASSERT_TRUE(g_str_has_prefix(path.c_str(), tmp.file("work/lorvex-").c_str())) << path;
    ASSERT_TRUE(g_str_has_suffix(path.c_str(), ".csv")) << path;
    // With a home of /tmp/x, the path /tmp/x/work/lorvex-a.csv becomes ~/work/lorvex-a.csv: the
    // cut removes the home but keeps the slash after it.
    const std::string shown = "~" + path.substr(tmp.path().size());
    EXPECT_EQ(host->status_text(), "Recording the PDOs of node 1 to " + shown);
    // The same three frames again, now while recording. Only 0x181 is a PDO of node 1, so they add
    // one row and the two heartbeats none.
    host->receive_batch(frames);
    host->workspace()->refresh();
    // The button is a toggle. Switching off opens no chooser, so no responder is needed, and the
    // file is complete when the click returns.
    click("Record");  // off
    EXPECT_EQ(read_lines(path).size(), 2u) << "the header and the TPDO1";
    EXPECT_EQ(host->status_text(), "Saved 1 row of PDO values to " + shown);
    // The handler points at a local list, so it has to go before the test returns.
    g_log_remove_handler("Gtk", handler);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

namespace {

// Answers the message box a failed save shows over its dialog, as a user reading it
// and pressing Close would; keeps its text.
class MessageResponder {
public:
    MessageResponder() { source_ = g_timeout_add(20, &MessageResponder::step, this); }
    ~MessageResponder() {
        if (source_ != 0) g_source_remove(source_);
    }
    const std::string &text() const { return text_; }  // "" when none showed

private:
    // Unlike the chooser's responder this one keeps no state between ticks: it closes whatever
    // message box is visible, and text_ holds the last one read.
    static gboolean step(gpointer data) {
        auto *self = static_cast<MessageResponder *>(data);
        GList *all = gtk_window_list_toplevels();
        for (GList *l = all; l != nullptr; l = l->next) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
            gchar *text = nullptr;
            // Reading the property yields a new string that the caller frees.
            g_object_get(l->data, "text", &text, nullptr);
            self->text_ = text != nullptr ? text : "";
            g_free(text);
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CLOSE);
        }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
    }

    guint source_ = 0;
    std::string text_;
};

}  // namespace

// A save dialog of the running host refuses a file of the run: here the session, at the
// very name "Save log..." proposes. Saved there, the log would be read back as a corrupt
// session at the next start and moved aside.
TEST_F(SaveDialogs, ASaveOverAFileOfTheRunIsRefusedWithTheReason) {
    // The test runs in "work", so this is the path the log dialog proposes. No session file exists
    // yet, which means the refusal must go by the path and not by finding a file there.
    options.session_path = tmp.file("work/lorvex-bus.log");
    start();
    ASSERT_TRUE(lorvex::iterate_until([&] { return host->workspace()->panes_built(); }, 5000));
    std::vector<can_frame> frames(1);
    frames[0].identifier = 0x701, frames[0].length = 1, frames[0].data[0] = 0x05;
    host->receive_batch(frames);
    host->workspace()->refresh();
    {
        // One click brings up both the chooser and the message box, so both responders have to be
        // in place before it.
        ChooserResponder chooser;
        MessageResponder message;
        click("Save log...");
        EXPECT_TRUE(chooser.answered());
        EXPECT_EQ(chooser.proposed(), options.session_path);
        EXPECT_EQ(message.text(), options.session_path + " is the session file of this run; not saved");
    }
    // Checked while the host is still running, since its own save at exit writes to this path.
    EXPECT_FALSE(file_exists(options.session_path)) << "nothing was written over the session";
    EXPECT_EQ(host->status_text().find("Saved"), std::string::npos) << host->status_text();
}
