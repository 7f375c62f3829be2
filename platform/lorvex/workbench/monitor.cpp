/*
 * Passes each frame to the bus model, to the node scan while that runs, and, if the module's EDS
 * decodes it, to the plot and the node values. Whether that EDS was loaded is settled during
 * construction; without it the plot and the values are not fed. Recording is done by the bus
 * model, whose errors are fetched in tick and stop_recording.
 */
#include "platform/lorvex/workbench/monitor.h"

#include <glib.h>

namespace lorvex {

const monitor::Eds *Monitor::load(monitor::Eds *eds, const std::string &eds_path, bool *loaded,
                                    std::string *eds_error, std::string *warning) {
    const std::string path = eds_path.empty() ? monitor::default_module_eds_path() : eds_path;
    std::string error;
    *loaded = false;
    if (path.empty()) {
        if (warning) *warning = std::string("no module description (") + monitor::kModuleEdsName +
                                ") found: the bus view names objects by index only, recording is off";
    } else if (!eds->load_file(path, &error)) {
        *eds_error = error;
        if (warning) *warning = error + ": the bus view names objects by index only, recording is off";
    } else {
        *loaded = true;
    }
    return *loaded ? eds : nullptr;
}

// load fills eds_, has_eds_ and eds_error_ while bus_ is being initialized, so these must be
// declared before bus_, and values_ after it.
Monitor::Monitor(const std::string &eds_path, int64_t now_us, std::string *warning, size_t history)
    : bus_(load(&eds_, eds_path, &has_eds_, &eds_error_, warning), history, now_us),
      values_(has_eds_ ? &eds_ : nullptr) {}

Monitor::~Monitor() { stop_recording(); }

bool Monitor::add_node_eds(int node, const std::string &path, std::string *error) {
    // Checked before the cast to uint8_t, which would turn 257 into node 1.
    if (node < 1 || node > 127) {
        if (error) *error = "node-id " + std::to_string(node) + " is outside 1 to 127";
        return false;
    }
    auto eds = std::make_unique<monitor::Eds>();
    if (!eds->load_file(path, error)) return false;
    // bus_ gets a bare pointer; node_eds_ owns the object, and moving the unique_ptr does not
    // change its address.
    bus_.set_node_eds(uint8_t(node), eds.get());
    node_eds_.push_back(std::move(eds));
    return true;
}

int64_t Monitor::now() const { return clock_ ? clock_() : g_get_real_time(); }

void Monitor::on_frame(int64_t time_us, monitor::Direction direction, const can_frame &frame) {
    bus_.on_frame(frame, direction, time_us);
    if (scan_.running()) scan_.observe(frame, time_us);
    // The plot and the node list's values keep those of every node that the module's
    // EDS decodes.
    const uint8_t node = uint8_t(frame.identifier & COB_NODE_MASK);
    // Comparing addresses leaves out nodes with an EDS of their own, whose frames the module's EDS
    // would decode wrongly.
    if (direction == monitor::Direction::received && has_eds_ && !(frame.flags & CAN_FLAG_EXTENDED) &&
        bus_.node_eds(node) == &eds_) {
        plot_.feed(eds_, node, frame, time_us);
        values_.feed(node, frame, time_us);
    }
}

void Monitor::set_selected_node(uint8_t node) {
    if (node < 1 || node > 127 || node == bus_.selected_node()) return;
    bus_.set_selected_node(node);
    plot_.set_node(node);
}

// error is overwritten at each call, with an empty string when there is nothing to report.
monitor::ViewChange Monitor::tick(int64_t now_us, std::string *error) {
    const monitor::ViewChange change = bus_.tick(now_us);
    const std::string message = bus_.take_recording_error();
    if (error) *error = message;
    return change;
}

bool Monitor::start_recording(const std::string &path, std::string *error, unsigned every_ms) {
    stop_recording();
    if (!bus_.start_recording(path, error, every_ms)) return false;
    recording_path_ = path;
    return true;
}

// True when nothing was being recorded; error is written just when there is a message.
bool Monitor::stop_recording(std::string *error) {
    if (!bus_.recording()) return true;
    const bool complete = bus_.stop_recording();
    if (!complete) {
        const std::string message = bus_.take_recording_error();
        if (error && !message.empty()) *error = message;
    }
    return complete;
}

void Monitor::clear_rows() {
    bus_.rows().clear();
    bus_.decoder().reset();
    bus_.statistics().clear();
}

void Monitor::clear_nodes(int64_t now_us) {
    bus_.clear_nodes(now_us);
    values_.clear();
    scan_.clear();
}

}  // namespace lorvex
