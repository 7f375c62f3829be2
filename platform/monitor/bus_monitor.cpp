#include "platform/monitor/bus_monitor.h"

namespace monitor {

BusMonitor::BusMonitor(const Eds *eds, size_t rows, int64_t now_us)
    : eds_(eds), decoder_(eds), rows_(rows), nodes_(now_us) {}

void BusMonitor::set_selected_node(uint8_t node) {
    selected_ = node;
    if (recorder_) recorder_->set_node(node);
}

void BusMonitor::on_frame(const can_frame &frame, Direction direction, int64_t time_us) {
    rows_.add(time_us, direction, frame);
    statistics_.on_frame(frame, direction, time_us);
    nodes_.observe(frame, direction, time_us);
    if (recorder_) recorder_->record(frame, direction, time_us);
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
    stop_recording();
    recorder_.reset(new CsvRecorder(*eds_));
    recorder_->set_node(selected_);
    recorder_->set_every_ms(every_ms);
    if (!recorder_->open(path, error)) {
        incomplete_ = true;
        recorder_.reset();
        return false;
    }
    return true;
}

bool BusMonitor::stop_recording() {
    if (!recorder_) return true;
    const bool complete = recorder_->close();
    if (!complete) incomplete_ = true;
    return complete;
}

}  // namespace monitor
