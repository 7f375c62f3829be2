/*
 * Passes each bus frame to its consumers in one go: the rows and the node table take everything,
 * while the recorder and the plot take only received PDOs of the selected node, and those only
 * with an EDS loaded. A recording lives as long as recorder_ does, but a loss noted in incomplete_
 * outlasts it.
 */
#include "platform/lorvex/inspector.h"

namespace lorvex {

Inspector::Inspector(const std::string &eds_path, int64_t now_us, std::string *warning)
    : decoder_(nullptr), nodes_(now_us) {
    const std::string path = eds_path.empty() ? inspect::default_module_eds_path() : eds_path;
    std::string error;
    if (path.empty()) {
        if (warning) *warning = std::string("no module description (") + inspect::kModuleEdsName +
                                ") found: the bus view names objects by index only, recording is off";
    } else if (!eds_.load_file(path, &error)) {
        if (warning) *warning = error + ": the bus view names objects by index only, recording is off";
    } else {
        has_eds_ = true;
        decoder_.set_eds(&eds_);
    }
}

Inspector::~Inspector() { stop_recording(); }

void Inspector::on_frame(int64_t time_us, inspect::Direction direction, const can_frame &frame) {
    ++frames_;
    inspect::DecodedFrame decoded;
    decoder_.decode(frame, direction, &decoded);
    rows_.add(time_us, direction, frame, decoded);
    nodes_.observe(frame, direction, time_us);
    // The recorder and the plot lie behind this test: a PDO that the host sent, or one from node 5
    // while node 1 is selected, ends here, already in the rows and the node table.
    if (direction != inspect::Direction::received || decoded.kind != inspect::FrameKind::pdo ||
        decoded.node != selected_ || !has_eds_) {
        return;
    }
    if (recorder_) recorder_->record(frame, direction, time_us);
    plot_.feed(eds_, selected_, frame, time_us);
}

void Inspector::set_selected_node(uint8_t node) {
    if (node < 1 || node > 127 || node == selected_) return;
    selected_ = node;
    if (recorder_) recorder_->set_node(node);
    plot_.clear();  // the chart shows one node's values
}

bool Inspector::start_recording(const std::string &path, std::string *error) {
    if (!has_eds_) {
        *error = "cannot record " + path + ": no module description (EDS) to decode the PDOs with";
        return false;
    }
    // Closes the earlier recording before open() truncates: with the same path, its waiting rows
    // must be out first. If open() then fails, no recording is running.
    stop_recording();
    auto recorder = std::make_unique<inspect::CsvRecorder>(eds_);
    recorder->set_node(selected_);
    if (!recorder->open(path, error)) return false;
    recorder_ = std::move(recorder);
    recording_path_ = path;
    return true;
}

bool Inspector::stop_recording(std::string *error) {
    if (!recorder_) return true;
    const bool complete = recorder_->close();
    if (!complete) {
        // Stays set for the rest of the run, so a later complete recording does not hide the loss.
        incomplete_ = true;
        std::string message = recorder_->take_error();
        if (error && !message.empty()) *error = message;
    }
    recorder_.reset();
    return complete;
}

std::string Inspector::poll(int64_t now_us) {
    if (!recorder_) return std::string();
    recorder_->poll(now_us);
    if (recorder_->incomplete()) incomplete_ = true;
    return recorder_->take_error();
}

void Inspector::clear_rows() {
    rows_.clear();
    decoder_.reset();
}

}  // namespace lorvex
