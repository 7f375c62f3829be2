// The four-row status list. The other procedures leave result codes and the NMT state
// in device_state; the panel's refresh (panel/refresh) calls the show routines here,
// which turn them into row texts and colours and set each reported code back to 0.
//   row 0: NMT state and node errors     row 1: what arrived (emergencies)
//   row 2: what failed on the way out    row 3: the identity line (written by bring-up)
#include "panel/status_list.h"

#include <string.h>

#include "canopen/rx_dispatch.h"
#include "canopen/sdo_slot.h"
#include "canopen/tx_queue.h"
#include "model/device_state.h"
#include "panel/build.h"

enum {
    ROW_TEXT_SIZE = 200,
    RECEIVE_TEXT_SIZE = 400,
    SDO_PIECE_SIZE = 100,
    COLOUR_SIZE = 20,
};

static const char row_colour_clear[] = "gray100";
static const char row_colour_fault[] = "Orange";

// Error codes of the module's emergency messages (the exact codes; the generic ranges
// 0x0000 to 0x00FF are decoded before this table).
typedef struct emergency_text {
    uint16_t code;
    const char *text;
} emergency_text;

static const emergency_text emergency_texts[] = {
    {0x3380, "Voltage set value exceeded"},
    {0x3381, "Output voltage exceeded"},
    {0x3382, "DAC control value exceeded"},
    {0x3383, "Voltage control lost"},
    {0x338F, "Voltage control safe stopped"},
    {0x5180, "SPI 1 timeout"},
    {0x5181, "SPI 2 timeout"},
    {0x5182, "ADC U timeout"},
    {0x6280, "Watchdog reboot will follow"},
    {0x8180, "CAN software overrun"},
    {0x8181, "CAN hardware overrun"},
    {0x8182, "CAN error warning limit"},
    {0x8183, "CAN write timeout"},
    {0xFF80, "Device is in the error state"},
    {0xFF90, "Output power is off"},
};

// What each row shows, as last written here, so that writing the same text and colour
// again costs the list nothing (no row-changed, no redraw). Reading the store back
// would copy the strings. A row written elsewhere (the identity line of the bring-up)
// is marked unknown through the store's row-changed signal.
static char shown_text[STATUS_ROWS][RECEIVE_TEXT_SIZE];
static char shown_colour[STATUS_ROWS][COLOUR_SIZE];
static bool shown_known[STATUS_ROWS];
static GtkListStore *watched_store = nullptr;
static bool writing_row = false;

static void on_status_row_changed(GtkTreeModel *, GtkTreePath *path, GtkTreeIter *, gpointer) {
    if (writing_row) return;
    const gint *indices = gtk_tree_path_get_indices(path);
    if (indices != nullptr && indices[0] >= 0 && indices[0] < STATUS_ROWS) shown_known[indices[0]] = false;
}

// Watches the store from its first write on (inside lxpg_init, by the panel reset);
// a store made later (the panel built again) starts with every row unknown.
static void watch_status_store(void) {
    if (watched_store == status_store) return;
    watched_store = status_store;
    g_object_add_weak_pointer(G_OBJECT(status_store), (gpointer *)&watched_store);
    for (bool &known : shown_known) known = false;
    g_signal_connect(status_store, "row-changed", G_CALLBACK(on_status_row_changed), nullptr);
}

static bool row_shows(int row, const char *text, const char *colour) {
    return shown_known[row] && strcmp(shown_text[row], text) == 0 &&
           (colour == nullptr || strcmp(shown_colour[row], colour) == 0);
}

static void remember_row(int row, const char *text, const char *colour) {
    shown_known[row] = g_strlcpy(shown_text[row], text, sizeof shown_text[row]) < sizeof shown_text[row];
    if (colour == nullptr) return;
    if (g_strlcpy(shown_colour[row], colour, sizeof shown_colour[row]) >= sizeof shown_colour[row]) {
        shown_known[row] = false;
    }
}

// Writes column 0 (text) and, unless colour is null, column 1 of a status row.
static void set_status_row(int row, const char *text, const char *colour) {
    if (status_store == nullptr) return;
    watch_status_store();
    if (row_shows(row, text, colour)) return;
    GtkTreeIter iter;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(status_store), &iter, nullptr, row)) return;
    // A row's colour is first written with its first text, so a null colour keeps a known one.
    const bool colour_known = shown_known[row] || colour != nullptr;
    writing_row = true;
    gtk_list_store_set(status_store, &iter, 0, text, -1);
    if (colour != nullptr) gtk_list_store_set(status_store, &iter, 1, colour, -1);
    writing_row = false;
    remember_row(row, text, colour);
    if (!colour_known) shown_known[row] = false;
}

static const char *decode_emergency(uint16_t code) {
    if (code == 0x0080) return "Analog input global interrupt disabled";
    if ((code & 0xFF00) == 0) return "Error RESET / NO error";
    for (const emergency_text &entry : emergency_texts) {
        if (entry.code == code) return entry.text;
    }
    return "???";
}

void show_rx_status(void) {
    char text[RECEIVE_TEXT_SIZE];
    char piece[ROW_TEXT_SIZE];
    char colour[COLOUR_SIZE];
    const uint16_t code = device_state.emcy_code;

    text[0] = '\0';
    g_strlcpy(colour, row_colour_fault, sizeof colour);
    if (device_state.rx_status == RX_PDO_TOO_SHORT) {
        g_strlcat(text, "Invalid received PDO length", sizeof text);
    } else if (device_state.rx_status == RX_EMERGENCY) {
        g_snprintf(piece, sizeof piece, "Emergency code 0x%04X received;    ", code);
        g_strlcat(text, piece, sizeof text);
        g_strlcat(text, decode_emergency(code), sizeof text);
        g_strlcat(text, ";    ", sizeof text);
        g_snprintf(piece, sizeof piece, "Error register 0x%02X", device_state.emcy_error_register);
        g_strlcat(text, piece, sizeof text);
        if (code == 0x0000) {
            g_strlcpy(colour, "LightGreen", sizeof colour);
        } else if ((code & 0xFF00) == 0) {
            g_strlcpy(colour, "Yellow", sizeof colour);
        }
    } else {
        g_snprintf(text, sizeof text, "INput error %-1i", device_state.rx_status);
    }
    set_status_row(STATUS_ROW_RECEIVE, text, colour);
    device_state.rx_status = 0;
}

void show_node_status(void) {
    char text[ROW_TEXT_SIZE];
    switch (device_state.node_status) {
    case NODE_NO_BOOTUP:
        g_strlcpy(text, "Invalid node-id selected", sizeof text);
        break;
    case NODE_BAD_IDENTITY:
        g_strlcpy(text, "Invalid CANopen device", sizeof text);
        break;
    case NODE_NOT_OPERATIONAL:
        g_strlcpy(text, "Invalid NMT state", sizeof text);
        break;
    default:
        g_snprintf(text, sizeof text, "CAN node error %-1i", device_state.node_status);
        break;
    }
    set_status_row(STATUS_ROW_NODE, text, row_colour_fault);
    device_state.node_status = 0;
    // The error stays in the row until the next heartbeat or boot-up changes the state.
    device_state.nmt_state = NMT_STATE_UNKNOWN;
    device_state.shown_nmt_state = NMT_STATE_UNKNOWN;
}

void show_nmt_state(void) {
    const uint8_t state = device_state.nmt_state;
    const char *name;
    const char *colour;
    switch (state) {
    case NMT_STATE_BOOTUP:
        name = "Bootup";
        colour = "Green";
        break;
    case NMT_STATE_STOPPED:
        name = "Stopped";
        colour = "Yellow";
        break;
    case NMT_STATE_OPERATIONAL:
        name = "Operational";
        colour = "LightGreen";
        break;
    case NMT_STATE_PRE_OPERATIONAL:
        name = "Pre-operational";
        colour = "Green";
        break;
    case NMT_STATE_UNKNOWN:
        name = "Uncertain";
        colour = nullptr;  // keeps the row's previous colour
        break;
    case NMT_STATE_LOST:
        name = "Uncertain";
        colour = "LightBlue";
        break;
    default:
        name = "Uncertain";
        colour = "LightGreen";
        break;
    }
    char text[ROW_TEXT_SIZE];
    g_snprintf(text, sizeof text, "NMT state:   %s", name);
    set_status_row(STATUS_ROW_NODE, text, colour);
    device_state.shown_nmt_state = state;
}

void show_tx_status(void) {
    char text[ROW_TEXT_SIZE];
    if (device_state.tx_status == TX_FAILED) {
        g_strlcpy(text, "Unable to send CAN data into the network", sizeof text);
    } else {
        g_snprintf(text, sizeof text, "CAN network status %-1i", device_state.tx_status);
    }
    set_status_row(STATUS_ROW_TRANSMIT, text, row_colour_fault);
    device_state.tx_status = 0;
}

void show_sdo_error(void) {
    sdo_error_record &record = device_state.last_sdo_error;
    char text[ROW_TEXT_SIZE];
    char piece[SDO_PIECE_SIZE];
    g_snprintf(text, sizeof text, "Index 0x%04X   subind 0x%02X   ", record.index, record.subindex);
    if (record.result == SDO_SERVER_ABORT) {
        g_snprintf(piece, sizeof piece, "SDO abort code 0x%08X received", record.abort_code);
    } else if (record.result == SDO_TIMEOUT) {
        g_strlcpy(piece, "SDO transaction timeout", sizeof piece);
    } else {
        g_snprintf(piece, sizeof piece, "SDO transaction error: %-1i", record.result);
    }
    g_strlcat(text, piece, sizeof text);
    set_status_row(STATUS_ROW_TRANSMIT, text, row_colour_fault);
    record.result = 0;  // open the record for the next failure
}

void clear_status_rows(uint16_t mask) {
    if (status_store == nullptr) return;
    watch_status_store();
    GtkTreeModel *model = GTK_TREE_MODEL(status_store);
    GtkTreeIter iter;
    int row = 0;
    for (gboolean valid = gtk_tree_model_get_iter_first(model, &iter); valid;
         valid = gtk_tree_model_iter_next(model, &iter), ++row) {
        if ((mask & 1u) && !(row < STATUS_ROWS && row_shows(row, "", row_colour_clear))) {
            writing_row = true;
            gtk_list_store_set(status_store, &iter, 0, "", 1, row_colour_clear, -1);
            writing_row = false;
            if (row < STATUS_ROWS) remember_row(row, "", row_colour_clear);
        }
        mask = (uint16_t)(mask >> 1);
    }
}

void on_clear_errors_clicked(GtkWidget *, gpointer) {
    clear_status_rows((1u << STATUS_ROW_RECEIVE) | (1u << STATUS_ROW_TRANSMIT));
}
