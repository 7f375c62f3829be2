/*
 * Maps the plug-in's GTK panel to named widget handles and lets tests drive it as a user would.
 * find_panel_widgets recognises a row by a label in it, then picks the widgets by kind and
 * position; small readers turn widgets, the status model and the trace log into plain values. The
 * fixture keeps the handles beside the host, so SetUp and then start have to run before its
 * helpers are used, and bring_up follows when a test needs an operational node. Outcomes that take
 * time are polled through wait_for until a time-out.
 */
#include "tests/e2e/e2e_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/lorvex/workbench/widget_find.h"

namespace e2e {

namespace {

// The direct children of a box, in the order the box keeps them. For children packed
// from the start that is their order on screen, left to right.
std::vector<GtkWidget *> children_of(GtkWidget *box) {
    std::vector<GtkWidget *> out;
    GList *list = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList *l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
    // GTK hands over the list nodes but not the widgets, so only the list is freed and the
    // returned pointers stay borrowed from the box.
    g_list_free(list);
    return out;
}

// The match is exact, blanks included: "Vref " with its trailing blank is found, "Vref" is not.
bool has_label(const std::vector<GtkWidget *> &children, const char *text) {
    for (GtkWidget *c : children) {
        if (GTK_IS_LABEL(c) && std::strcmp(gtk_label_get_text(GTK_LABEL(c)), text) == 0) return true;
    }
    return false;
}

// The children of one kind, in box order. Plain entries exclude spin buttons (which
// are entries too).
enum class Kind { plain_entry, spin, combo, image, button };

std::vector<GtkWidget *> of_kind(const std::vector<GtkWidget *> &children, Kind kind) {
    std::vector<GtkWidget *> out;
    for (GtkWidget *c : children) {
        bool match = false;
        switch (kind) {
        // Without the second test a spin button would count as an entry too, and both the counts
        // and the positions that the row finders rely on would shift.
        case Kind::plain_entry: match = GTK_IS_ENTRY(c) && !GTK_IS_SPIN_BUTTON(c); break;
        case Kind::spin: match = GTK_IS_SPIN_BUTTON(c); break;
        case Kind::combo: match = GTK_IS_COMBO_BOX(c); break;
        case Kind::image: match = GTK_IS_IMAGE(c); break;
        case Kind::button: match = GTK_IS_BUTTON(c); break;
        }
        if (match) out.push_back(c);
    }
    return out;
}

// Both sides go through strip_blanks, so the padding that widens a button on the panel does not
// decide the match. The first match in box order wins; nullptr means none.
GtkWidget *button_labelled(const std::vector<GtkWidget *> &children, const std::string &label) {
    for (GtkWidget *b : of_kind(children, Kind::button)) {
        if (lorvex::strip_blanks(button_label(b)) == lorvex::strip_blanks(label)) return b;
    }
    return nullptr;
}

// Guards the indexing that follows in the row finders: they read found[0] up to found[count - 1]
// only after this has passed. The error is written on a mismatch only, and since callers chain the
// calls with ||, the first mismatch is the one reported.
bool take(const std::vector<GtkWidget *> &found, size_t count, const char *what,
          std::string *error) {
    if (found.size() == count) return true;
    *error = std::string(what) + ": found " + std::to_string(found.size()) + ", expected " +
             std::to_string(count);
    return false;
}

bool find_node_row(const std::vector<GtkWidget *> &c, PanelWidgets *w, std::string *error) {
    std::vector<GtkWidget *> entries = of_kind(c, Kind::plain_entry);
    std::vector<GtkWidget *> spins = of_kind(c, Kind::spin);
    std::vector<GtkWidget *> combos = of_kind(c, Kind::combo);
    std::vector<GtkWidget *> images = of_kind(c, Kind::image);
    if (!take(entries, 2, "temperature entries", error) || !take(spins, 1, "node-id spin", error) ||
        !take(combos, 1, "NMT selector", error) || !take(images, 1, "bring-up icon", error)) {
        return false;
    }
    // Entries carry no name of their own, so their order in the box tells them apart; swapping two
    // in the panel would swap the handles here without an error.
    w->temperatures[0] = entries[0];
    w->temperatures[1] = entries[1];
    w->node_id_spin = spins[0];
    w->nmt_combo = combos[0];
    w->bringup_icon = images[0];
    // Buttons by the labels they have at start; the handles stay as labels change.
    w->read_all = button_labelled(c, "Read all (SDO)");
    w->tpdo = button_labelled(c, "Enable TPDO ");
    w->clear_errors = button_labelled(c, "Clear errors");
    w->reset = button_labelled(c, "Reset");
    w->bringup = button_labelled(c, "     Find     ");
    if (!w->read_all || !w->tpdo || !w->clear_errors || !w->reset || !w->bringup) {
        *error = "node row: a button is missing (Read all, Enable TPDO, Clear errors, Reset, Find)";
        return false;
    }
    return true;
}

bool find_voltage_row(const std::vector<GtkWidget *> &c, PanelWidgets *w, std::string *error) {
    std::vector<GtkWidget *> entries = of_kind(c, Kind::plain_entry);
    std::vector<GtkWidget *> spins = of_kind(c, Kind::spin);
    std::vector<GtkWidget *> images = of_kind(c, Kind::image);
    std::vector<GtkWidget *> buttons = of_kind(c, Kind::button);
    // The icons and entries are told apart by position, the three buttons by label, so the buttons
    // may change places but not their starting text.
    if (!take(entries, 3, "Vref, Vpow, Vpp entries", error) || !take(spins, 1, "Vpp spin", error) ||
        !take(images, 2, "Vpp and output icons", error) || !take(buttons, 3, "voltage buttons", error)) {
        return false;
    }
    w->vref = entries[0];
    w->vpow = entries[1];
    w->vpp = entries[2];
    w->vpp_spin = spins[0];
    w->vpp_icon = images[0];
    w->output_icon = images[1];
    w->vpp_set = button_labelled(c, " Set ");
    w->output_on = button_labelled(c, " On  ");
    w->output_off = button_labelled(c, " Off ");
    if (!w->vpp_set || !w->output_on || !w->output_off) {
        *error = "voltage row: Set, On or Off is missing";
        return false;
    }
    return true;
}

bool find_tpdo_row(const std::vector<GtkWidget *> &c, PanelWidgets *w, std::string *error) {
    std::vector<GtkWidget *> spins = of_kind(c, Kind::spin);
    std::vector<GtkWidget *> combos = of_kind(c, Kind::combo);
    std::vector<GtkWidget *> images = of_kind(c, Kind::image);
    // Buttons are not counted in this row; the one needed is looked up by its label below.
    if (!take(spins, 2, "rate and first-DAC spins", error) ||
        !take(combos, 2, "values and group combos", error) || !take(images, 1, "rate icon", error)) {
        return false;
    }
    w->values_combo = combos[0];
    w->group_combo = combos[1];
    w->rate_spin = spins[0];
    w->first_dac_spin = spins[1];
    w->rate_icon = images[0];
    w->rate_button = button_labelled(c, "TPDOs per Sec");
    if (!w->rate_button) {
        *error = "TPDO row: no 'TPDOs per Sec' button";
        return false;
    }
    return true;
}

bool find_dac_row(const std::vector<GtkWidget *> &c, DacRow *row, std::string *error) {
    std::vector<GtkWidget *> entries = of_kind(c, Kind::plain_entry);
    std::vector<GtkWidget *> spins = of_kind(c, Kind::spin);
    std::vector<GtkWidget *> images = of_kind(c, Kind::image);
    std::vector<GtkWidget *> buttons = of_kind(c, Kind::button);
    if (!take(entries, 2, "DAC row entries", error) || !take(spins, 1, "DAC row setpoint", error) ||
        !take(images, 1, "DAC row icon", error) || !take(buttons, 1, "DAC row Set", error)) {
        return false;
    }
    row->dac_number = entries[0];
    row->measured = entries[1];
    row->setpoint = spins[0];
    row->icon = images[0];
    // The count of one makes the label unnecessary here, unlike in the rows with several buttons.
    row->set_button = buttons[0];
    return true;
}

// The column must hold strings. The model returns an allocated copy, which is freed here, and a
// null value becomes "(unset)" so that it differs from an empty text.
std::string value_of(GtkTreeModel *model, GtkTreeIter *iter, int column) {
    gchar *value = nullptr;
    gtk_tree_model_get(model, iter, column, &value, -1);
    std::string result = value ? value : "(unset)";
    g_free(value);
    return result;
}

}  // namespace

bool find_panel_widgets(GtkWidget *panel, PanelWidgets *out, std::string *error) {
    // Filled locally and copied to the caller's struct only after the last check, so a failure
    // leaves *out as it was.
    PanelWidgets w;
    int node_rows = 0, voltage_rows = 0, tpdo_rows = 0, dac_rows = 0;
    // Boxes with none of the four labels are passed over, so other horizontal boxes in the panel
    // do no harm.
    for (GtkWidget *box : lorvex::find_by_type(panel, GTK_TYPE_HBOX)) {
        std::vector<GtkWidget *> c = children_of(box);
        bool ok = true;
        if (has_label(c, "CAN node")) {
            ok = find_node_row(c, &w, error);
            ++node_rows;
        } else if (has_label(c, "Vref ")) {
            ok = find_voltage_row(c, &w, error);
            ++voltage_rows;
        } else if (has_label(c, "Values ")) {
            ok = find_tpdo_row(c, &w, error);
            ++tpdo_rows;
        } else if (has_label(c, "  HV DAC number")) {
            // The bound keeps a surplus row from being written past the array, while the count
            // still rises: with 17 rows the last one is not read and the check below reports "DAC
            // 17".
            if (dac_rows < kRows) ok = find_dac_row(c, &w.rows[dac_rows], error);
            ++dac_rows;
        }
        if (!ok) return false;
    }
    // A missing row would leave null handles and a repeated one would have overwritten the first,
    // so the counts must match exactly.
    if (node_rows != 1 || voltage_rows != 1 || tpdo_rows != 1 || dac_rows != kRows) {
        *error = "rows found: node " + std::to_string(node_rows) + ", voltage " +
                 std::to_string(voltage_rows) + ", TPDO " + std::to_string(tpdo_rows) + ", DAC " +
                 std::to_string(dac_rows);
        return false;
    }
    std::vector<GtkWidget *> views = lorvex::find_by_type(panel, GTK_TYPE_TREE_VIEW);
    if (views.size() != 1) {
        *error = "status list: " + std::to_string(views.size()) + " tree views";
        return false;
    }
    // The model is borrowed from the tree view, with no reference taken, so it is usable only
    // while the panel keeps it.
    w.status = gtk_tree_view_get_model(GTK_TREE_VIEW(views[0]));
    if (w.status == nullptr) {
        *error = "status list without a model";
        return false;
    }
    *out = w;
    return true;
}

std::string entry_text(GtkWidget *entry) { return gtk_entry_get_text(GTK_ENTRY(entry)); }

std::string button_label(GtkWidget *button) {
    // GTK gives null for a button without label text, and a std::string must not be built from
    // null.
    const char *label = gtk_button_get_label(GTK_BUTTON(button));
    return label ? label : "";
}

std::string stock_id(GtkWidget *image) {
    // GTK allows the stock query only on an image that holds a stock icon or nothing. The id it
    // returns belongs to the image and is not freed.
    if (gtk_image_get_storage_type(GTK_IMAGE(image)) != GTK_IMAGE_STOCK) return "";
    gchar *id = nullptr;
    GtkIconSize size;
    gtk_image_get_stock(GTK_IMAGE(image), &id, &size);
    return id ? id : "";
}

std::string combo_text(GtkWidget *combo) {
    // Unlike the entry and button texts, this one is a new allocation that the caller has to free.
    gchar *text = gtk_combo_box_get_active_text(GTK_COMBO_BOX(combo));
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

int spin_value(GtkWidget *spin) { return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin)); }

bool sensitive(GtkWidget *widget) { return gtk_widget_is_sensitive(widget); }

bool entry_int(GtkWidget *entry, long *value) {
    const std::string text = entry_text(entry);
    if (text.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The first test rejects text without a number, the second a number with something after it:
    // "12" gives 12, while "12 V" stops at the blank and is refused. On refusal *value is
    // untouched.
    if (end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

std::ostream &operator<<(std::ostream &out, const StatusRow &row) {
    return out << '"' << row.text << "\" on \"" << row.colour << '"';
}

StatusRow status_row(GtkTreeModel *status, int row) {
    GtkTreeIter iter;
    // The null parent selects top-level rows. A row that does not exist reads "(no row)" in both
    // columns, so a comparison simply fails and a wait can go on polling until the row appears.
    if (!gtk_tree_model_iter_nth_child(status, &iter, nullptr, row)) return {"(no row)", "(no row)"};
    return {value_of(status, &iter, 0), value_of(status, &iter, 1)};
}

std::vector<TraceEntry> trace_entries(const std::string &path) {
    std::vector<TraceEntry> entries;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        // "(1702900000.123456) sim0 601#4018100100000000 T"
        long long seconds = 0, micros = 0;
        char frame[64];
        // The interface name is skipped by %*s and not counted, hence 3 and not 4; the direction
        // mark is left unread. The width 63 leaves room for the terminator in frame. Lines of
        // another shape are ignored.
        if (std::sscanf(line.c_str(), "(%lld.%lld) %*s %63s", &seconds, &micros, frame) != 3) continue;
        // The sample line gives 1702900000 * 1000000 + 123456 = 1702900000123456. The fraction is
        // read as a whole number, so this holds only for six-digit fractions.
        entries.push_back({seconds * 1000000 + micros, frame});
    }
    return entries;
}

std::vector<std::string> trace_frames(const std::string &path) {
    std::vector<std::string> frames;
    for (const TraceEntry &e : trace_entries(path)) frames.push_back(e.frame);
    return frames;
}

// A start at or beyond the end is allowed and gives -1.
int find_frame(const std::vector<std::string> &frames, const std::string &frame, size_t from) {
    for (size_t i = from; i < frames.size(); ++i) {
        if (frames[i] == frame) return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> frames_with_id(const std::vector<std::string> &frames, const std::string &id) {
    std::vector<std::string> out;
    for (const std::string &f : frames) {
        // Including the '#' makes the identifier match whole: "48" does not pick up "481#00". A
        // frame shorter than the prefix just compares unequal.
        if (f.compare(0, id.size() + 1, id + "#") == 0) out.push_back(f);
    }
    return out;
}

// ---- the fixture ----

void E2eTest::SetUp() {
    // Checked first because the paths below are built from this directory.
    ASSERT_FALSE(tmp.path().empty());
    // The host's default session location must not be the user's.
    setenv("XDG_CONFIG_HOME", tmp.file("config").c_str(), 1);
    options.plugin_path = TESK_PLUGIN_PATH;
    options.bus = lorvex::BusKind::sim;
    options.sim_node = 1;
    options.session_path = tmp.file("session.ini");
    options.trace_path = tmp.file("trace.log");
}

void E2eTest::TearDown() {
    // The host is null when a test never started it or the start failed; the test framework calls
    // TearDown even after a fatal failure in SetUp.
    if (host) host->shutdown();
}

void E2eTest::start() {
    std::string error;
    host = lorvex::Host::start(options, &error);
    ASSERT_NE(host, nullptr) << error;
    // module() and faults() dereference the simulator without a check of their own, so its
    // presence is settled here, before the wait below uses it.
    ASSERT_NE(host->sim(), nullptr);
    ASSERT_TRUE(find_panel_widgets(host->panel(), &w, &error)) << error;
    // 127 is the CANopen pre-operational state, which a node enters by itself after booting.
    ASSERT_TRUE(wait_for([&] { return module().nmt_state() == 127; }, 5000))
        << "the module did not boot; NMT state " << int(module().nmt_state());
}

void E2eTest::bring_up() {
    press(w.bringup);
    // The steps run from the click to its effects: the handler has finished, the panel has enabled
    // its commands, the module itself is in state 5 (operational), and last the heartbeat has
    // reached the status list.
    ASSERT_FALSE(host->release_disabled()) << "the bring-up is still running after its click";
    ASSERT_TRUE(sensitive(w.read_all)) << "the node was not accepted:\n" << status_dump();
    ASSERT_TRUE(wait_for([&] { return module().nmt_state() == 5; }, 2000))
        << "the module is not operational after the bring-up; NMT state " << int(module().nmt_state());
    ASSERT_TRUE(wait_for_status(0, {"NMT state:   Operational", "LightGreen"}, kHeartbeatMs));
}

// A failed assertion leaves only this function; a caller that must stop as well wraps the call in
// ASSERT_NO_FATAL_FAILURE, as NodeUpTest does with bring_up.
void E2eTest::press(GtkWidget *button) {
    ASSERT_TRUE(sensitive(button)) << "button '" << button_label(button) << "' is insensitive";
    gtk_button_clicked(GTK_BUTTON(button));
}

void E2eTest::choose(GtkWidget *combo, const std::string &text) {
    ASSERT_TRUE(sensitive(combo)) << "combo box for '" << text << "' is insensitive";
    GtkTreeModel *model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter iter;
    int index = 0;
    // The index advances with the iterator because the combo box is set by position, not by text.
    // Of equal texts, the first is chosen.
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter), ++index) {
        if (value_of(model, &iter, 0) == text) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(combo), index);
            return;
        }
    }
    FAIL() << "no entry '" << text << "' in the combo box";
}

void E2eTest::set_spin(GtkWidget *spin, double value) {
    ASSERT_TRUE(sensitive(spin)) << "spin button is insensitive";
    // GTK limits the value to the spin button's range, so one outside it arrives as the nearest
    // bound.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
}

// Valid only after a successful start(), as host is null before it.
sim::HvModule &E2eTest::module() { return host->sim()->module(); }
sim::Faults &E2eTest::faults() { return host->sim()->faults(); }

uint32_t E2eTest::module_entry(uint16_t index, uint8_t subindex) {
    uint32_t value = 0;
    // An EXPECT, since a fatal assertion cannot be used in a function that returns a value. The
    // test is marked failed but carries on with the returned number.
    EXPECT_TRUE(module().read_entry(index, subindex, &value))
        << "no entry " << std::hex << index << " sub " << int(subindex);
    return value;
}

std::string E2eTest::status_dump() const {
    std::ostringstream out;
    for (int row = 0; row < 4; ++row) out << "  row " << row << ": " << status(row) << "\n";
    return out.str();
}

testing::AssertionResult E2eTest::wait_for_status(int row, const StatusRow &expected, int timeout_ms) {
    // The dump is taken after the time-out, so it shows the list as it is then, not as it was
    // during the wait.
    if (wait_for([&] { return status(row) == expected; }, timeout_ms)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "status row " << row << " did not become " << expected
                                       << " within " << timeout_ms << " ms; the list:\n"
                                       << status_dump();
}

bool E2eTest::wait_for_frame_id(const std::string &id, size_t from, int timeout_ms) {
    return wait_for(
        [&] {
            std::vector<std::string> all = frames();
            // Keeps begin() + from inside the vector. With from = 10 and ten frames there is
            // nothing new yet; the eleventh, at index 10, is the first one examined. Each poll
            // flushes and reads the whole trace again.
            if (all.size() <= from) return false;
            return !frames_with_id(std::vector<std::string>(all.begin() + long(from), all.end()), id).empty();
        },
        timeout_ms);
}

bool E2eTest::wait_for(const std::function<bool()> &condition, int timeout_ms) {
    return lorvex::iterate_until(condition, timeout_ms);
}

}  // namespace e2e
