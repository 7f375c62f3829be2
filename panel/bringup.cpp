// Node bring-up: NMT pre-operational, in the Initialize face a reset with the wait for
// the boot-up message, the identity check, the node set-up, the full read-out and NMT
// start. Also the NMT selector, "Read all (SDO)" and the host's load/release lock that
// wraps these long operations.
#include "panel/bringup.h"

#include "base/cia301.h"
#include "base/host_imports.h"
#include "base/waits.h"
#include "canopen/nmt.h"
#include "canopen/object_access.h"
#include "model/device_state.h"
#include "model/module_objects.h"
#include "panel/build.h"
#include "panel/commands.h"
#include "panel/live_display.h"
#include "panel/readout.h"
#include "panel/status_list.h"

const uint32_t expected_vendor_id = TESK_EXPECTED_VENDOR_ID;
const uint16_t accepted_model_codes[3] = {TESK_MODEL_CODE_0, TESK_MODEL_CODE_1, TESK_MODEL_CODE_2};

enum : uint8_t { IDENTITY_REVISION = 3, IDENTITY_SERIAL = 4 };

// CiA 301 device type: bits 0..15 the profile, bits 16..22 additional information.
#define DEVICE_TYPE_MASK 0x007FFFFFu
// The mask drops bits 23 to 31 before the comparison, so a node reporting 0x800C0191 still
// matches, while one with a different profile number in the low 16 bits, or with other bits set in
// 16 to 22, does not.
#define DEVICE_TYPE_HV_MODULE 0x000C0191u  // CiA 401, analogue inputs and outputs

enum {
    // Eleven ticks is what ticks_for_us gives for 200000 us: 200000 / 20000 + 1, so the node gets
    // at least 200 ms.
    PRE_OPERATIONAL_SETTLE_TICKS = 11,
    // As a wait this becomes 500000 / 20000 + 1 = 26 ticks.
    AFTER_RESET_US = 500000,
    IDENTITY_LINE_SIZE = 300,
    IDENTITY_PIECE_SIZE = 120,
};

// Entries of the NMT selector.
enum {
    NMT_ENTRY_TITLE = 0,
    NMT_ENTRY_START = 1,
    NMT_ENTRY_STOP = 2,
    NMT_ENTRY_PRE_OPERATIONAL = 3,
    NMT_ENTRY_RESET_NODE = 4,
    NMT_ENTRY_RESET_COMMUNICATION = 5,
};

// Long operations lock the command widgets and keep the host from releasing us. The
// host is asked on every entry, and released only when the outermost one leaves.
static void host_lock_begin(void) {
    lock_controls();
    lxpg_loadrelease_disable();
    ++device_state.host_lock_depth;
}

static void host_lock_end(void) {
    unlock_controls();
    // An end without a matching begin leaves the count at 0 instead of driving it negative. With
    // two operations nested, the inner end takes the depth from 2 to 1 and the host stays locked;
    // the outer end reaches 0 and releases it.
    if (device_state.host_lock_depth != 0) {
        --device_state.host_lock_depth;
        if (device_state.host_lock_depth == 0) lxpg_loadrelease_enable();
    }
}

static void raise_new_data_flags(void) {
    device_state.new_channel_data = DATA_NEW;
    device_state.new_tpdo3 = DATA_NEW;
    device_state.new_tpdo4 = DATA_NEW;
}

static bool model_code_accepted(uint32_t product_code) {
    // Only the upper 16 bits decide: 0x12345678 is looked up as model 0x1234, whatever the lower
    // half says.
    const uint16_t model = (uint16_t)(product_code >> 16);
    for (uint16_t accepted : accepted_model_codes) {
        if (model == accepted) return true;
    }
    return false;
}

// The buffer behind line must hold IDENTITY_LINE_SIZE bytes, because g_strlcat is given that total
// size and cuts off what does not fit. The format must take exactly one 32-bit value. If the read
// fails, the line stays as it was and the identity check carries on without this piece.
static void append_identity_piece(char *line, const char *format, uint8_t subindex) {
    uint32_t value = 0;
    read_object(CIA301_OBJ_IDENTITY, subindex, &value, 4);
    if (device_state.last_result != 0) return;
    char piece[IDENTITY_PIECE_SIZE];
    g_snprintf(piece, sizeof piece, format, value);
    g_strlcat(line, piece, IDENTITY_LINE_SIZE);
}

static void show_identity_line(const char *line) {
    GtkTreeIter iter;
    if (status_store == nullptr ||
        !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(status_store), &iter, nullptr,
                                       STATUS_ROW_IDENTITY)) {
        return;
    }
    gtk_list_store_set(status_store, &iter, 0, line, -1);
}

// Returns 0 for an accepted node, IDENTITY_UNREADABLE when the identity could not be read, and
// NODE_BAD_IDENTITY when it was read but does not match. Only the mismatch is recorded in
// node_status. Callers go on to set the node up only on 0.
int16_t check_identity(void) {
    node_identity identity;
    read_identity(&identity);
    if (device_state.last_result != 0) return IDENTITY_UNREADABLE;

    char identity_line[IDENTITY_LINE_SIZE];
    g_snprintf(identity_line, sizeof identity_line,
               "Node %-1i    Device Type 0x%08X    Vendor ID 0x%08X    Product Code 0x%08X",
               device_state.node_id, identity.device_type, identity.vendor_id,
               identity.product_code);
    append_identity_piece(identity_line, "    Revision 0x%08X", IDENTITY_REVISION);
    append_identity_piece(identity_line, "    Serial 0x%08X", IDENTITY_SERIAL);
    // Shown before the comparison, so that the identity of a rejected node can be read in the
    // status list too.
    show_identity_line(identity_line);

    if (identity.vendor_id != expected_vendor_id ||
        (identity.device_type & DEVICE_TYPE_MASK) != DEVICE_TYPE_HV_MODULE ||
        !model_code_accepted(identity.product_code)) {
        device_state.node_status = NODE_BAD_IDENTITY;
        return NODE_BAD_IDENTITY;
    }
    GtkWidget *const entries[] = {vref_entry, vpow_entry, vpp_entry, temperature_entries[0],
                                  temperature_entries[1]};
    for (GtkWidget *entry : entries) gtk_widget_set_sensitive(entry, TRUE);
    device_state.device_verified = 1;
    return 0;
}

void update_bringup_face(void) {
    // Without a button there is no face to change yet; find_mode keeps the choice.
    if (bringup_button == nullptr) return;
    if (device_state.find_mode == 1) {
        gtk_button_set_label(GTK_BUTTON(bringup_button), " Initialize  ");
        set_icon(bringup_icon, "gtk-dialog-warning");
    } else {
        gtk_button_set_label(GTK_BUTTON(bringup_button), "     Find     ");
        set_icon(bringup_icon, "gtk-find");
    }
}

void reread_all(void) {
    read_all();
    raise_new_data_flags();
    lxpg_autosave();
}

void bring_up_node(void) {
    reset_panel();
    const int chosen = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_id_spin));
    // The spin button is built with the range 1 to 127, so the narrowing to 8 bits loses nothing.
    device_state.selected_node_id = (uint8_t)chosen;
    device_state.node_id = (uint8_t)chosen;

    nmt_send(NMT_ENTER_PRE_OPERATIONAL);
    wait_for_ticks(PRE_OPERATIONAL_SETTLE_TICKS);

    // The face is read only now: a click on "Reset" during the wait still counts.
    if (device_state.find_mode == 1) {
        // Cleared before the reset, so one click on "Reset" arms one reset, and a further click
        // while the boot-up is awaited arms the next bring-up.
        device_state.find_mode = 0;
        update_bringup_face();
        nmt_reset_and_wait(NMT_RESET_NODE);
        if (device_state.nmt_state != NMT_STATE_BOOTUP) {
            device_state.node_status = NODE_NO_BOOTUP;
            return;
        }
        wait_us(AFTER_RESET_US);
    }

    // Nothing is set up, read out or started on a node whose identity was not accepted.
    if (check_identity() != 0) return;
    setup_node();
    read_all();
    raise_new_data_flags();
    lxpg_autosave();
    // Starting comes last, after the set-up and the read-out; the early returns above leave the
    // node unstarted.
    nmt_send(NMT_START_REMOTE_NODE);
}

void on_bringup_clicked(GtkWidget *, gpointer) {
    host_lock_begin();
    bring_up_node();
    host_lock_end();
}

void on_reset_clicked(GtkWidget *, gpointer) {
    // Only switches the face; the reset itself is sent by the next bring-up.
    device_state.find_mode = device_state.find_mode == 0 ? 1 : 0;
    update_bringup_face();
}

// After a reset the node is checked, set up and read again; it is not started.
static void reset_and_reread(uint8_t command) {
    reset_panel();
    nmt_reset_and_wait(command);
    if (command == NMT_RESET_NODE) wait_us(AFTER_RESET_US);
    if (check_identity() != 0) return;
    setup_node();
    reread_all();
}

void on_nmt_changed(GtkWidget *, gpointer) {
    const gint entry = gtk_combo_box_get_active(GTK_COMBO_BOX(nmt_combo));
    // Setting the selector back to its title below emits "changed" again, and this return ends
    // that second call before it takes the lock.
    if (entry == NMT_ENTRY_TITLE) return;

    host_lock_begin();
    switch (entry) {
    case NMT_ENTRY_START:
        nmt_send(NMT_START_REMOTE_NODE);
        break;
    case NMT_ENTRY_STOP:
        nmt_send(NMT_STOP_REMOTE_NODE);
        break;
    case NMT_ENTRY_PRE_OPERATIONAL:
        nmt_send(NMT_ENTER_PRE_OPERATIONAL);
        break;
    case NMT_ENTRY_RESET_NODE:
        reset_and_reread(NMT_RESET_NODE);
        break;
    case NMT_ENTRY_RESET_COMMUNICATION:
        reset_and_reread(NMT_RESET_COMMUNICATION);
        break;
    default:
        break;
    }
    host_lock_end();
    // Back to the title, because GTK reports only a change of entry: otherwise the same command
    // could not be chosen twice in a row.
    gtk_combo_box_set_active(GTK_COMBO_BOX(nmt_combo), NMT_ENTRY_TITLE);
}

void on_read_all_clicked(GtkWidget *, gpointer) {
    host_lock_begin();
    reread_all();
    host_lock_end();
}
