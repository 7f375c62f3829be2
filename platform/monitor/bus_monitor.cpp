/*
 * Fans each bus frame out to the history, the statistics, the node table and a running recorder,
 * and chooses which EDS decodes each node. Rows added by on_frame() reach the view when tick()
 * publishes them. Between hold_rows() and release_rows() they queue in held_ instead, while the
 * other consumers carry on.
 */
#include "platform/monitor/bus_monitor.h"

namespace monitor {

BusMonitor::BusMonitor(const Eds *eds, size_t rows, int64_t now_us)
    : eds_(eds), decoder_(nullptr), rows_(rows), nodes_(now_us) {
    if (eds_) module_identity_ = eds_identity(*eds_);
    assign_eds(selected_);
}

void BusMonitor::assign_eds(uint8_t node) {
    // Node 0 comes here from on_frame() when an identifier's node bits are zero; this also keeps
    // the index inside named_eds_[128].
    if (node < 1 || node > 127) return;
    const Eds *eds = named_eds_[node];
    // A node's own EDS wins; with neither that nor a match, null takes the module's EDS away
    // again.
    if (!eds && eds_ &&
        (node == selected_ || identity_match(identities_.node(node), module_identity_) == IdentityMatch::matches))
        eds = eds_;
    decoder_.set_node_eds(node, eds);
}

void BusMonitor::set_selected_node(uint8_t node) {
    const uint8_t previous = selected_;
    // Set before both calls, since assign_eds() compares against selected_: the previous node then
    // keeps the module's EDS only if its identity matches.
    selected_ = node;
    assign_eds(previous);
    assign_eds(node);
    if (recorder_) recorder_->set_node(node);
}

void BusMonitor::set_node_eds(uint8_t node, const Eds *eds) {
    if (node < 1 || node > 127) return;
    named_eds_[node] = eds;
    assign_eds(node);
}

void BusMonitor::clear_nodes(int64_t now_us) {
    nodes_.clear(now_us);
    identities_.clear();
    for (uint8_t node = 1; node <= 127; ++node) assign_eds(node);
}

void BusMonitor::on_frame(const can_frame &frame, Direction direction, int64_t time_us) {
    // An identity answer decides the EDS of its node before the answer itself is decoded.
    if (identities_.observe(frame)) assign_eds(uint8_t(frame.identifier & COB_NODE_MASK));
    if (!holding_) {
        rows_.add(time_us, direction, frame);
    } else if (held_.size() < kMaxHeld) {
        held_.push_back(HeldFrame{time_us, direction, false, frame});
    } else {
        // With 1048576 frames waiting, the newest are dropped, so the kept ones have no gap before
        // the cut.
        ++not_held_;
    }
    statistics_.on_frame(frame, direction, time_us);
    nodes_.observe(frame, direction, time_us);
    if (recorder_) recorder_->record(frame, direction, time_us);
}

void BusMonitor::on_error_frame(const can_frame &frame, int64_t time_us) {
    if (!holding_) {
        rows_.add(time_us, Direction::received, frame, true);
    } else if (held_.size() < kMaxHeld) {
        held_.push_back(HeldFrame{time_us, Direction::received, true, frame});
    } else {
        ++not_held_;
    }
    statistics_.on_error_frame();
}

void BusMonitor::hold_rows() { holding_ = true; }

uint64_t BusMonitor::release_rows() {
    for (const HeldFrame &h : held_) rows_.add(h.time_us, h.direction, h.frame, h.error_frame);
    held_.clear();
    held_.shrink_to_fit();
    holding_ = false;
    const uint64_t lost = not_held_;
    not_held_ = 0;
    return lost;
}

ViewChange BusMonitor::tick(int64_t now_us) {
    if (recorder_) recorder_->poll(now_us);
    statistics_.sample(now_us);
    return rows_.publish();
}

bool BusMonitor::start_recording(const std::string &path, std::string *error, unsigned every_ms) {
    if (!eds_) {
        if (error) *error = "cannot record " + path + ": no EDS loaded to decode the PDOs";
        return false;
    }
    // Closes the old file first, so that its loss is noted in incomplete_ before its recorder is
    // replaced.
    stop_recording();
    recorder_.reset(new CsvRecorder(*eds_));
    recorder_->set_node(selected_);
    recorder_->set_every_ms(every_ms);
    if (!recorder_->open(path, error)) {
        // A failed open also marks the whole run incomplete; nothing here clears the flag.
        incomplete_ = true;
        recorder_.reset();
        return false;
    }
    return true;
}

bool BusMonitor::stop_recording() {
    if (!recorder_) return true;
    // The recorder stays after closing, so recorded_rows() and take_recording_error() can still
    // ask it.
    const bool complete = recorder_->close();
    if (!complete) incomplete_ = true;
    return complete;
}

}  // namespace monitor
