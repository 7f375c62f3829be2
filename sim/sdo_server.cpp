// The simulated module's SDO server.
//
// One transfer at a time. An initiate request ends any transfer in progress and starts
// anew; a segment request that does not fit the transfer in progress aborts with
// 0x05040001 and ends it. Entries of up to 4 bytes are uploaded expedited with the size
// indicated, longer ones segmented with the size indicated. A download is taken
// expedited or segmented; an indicated size that differs from the entry's aborts at
// the initiate, a segmented download that grows past the entry aborts at once, and the
// node checks the whole value (length and range) before it stores it. A wrong toggle
// bit aborts with 0x05030000. An abort of the client ends the transfer without an
// answer.
#include "sim/sdo_server.h"

#include <algorithm>

#include "base/can_frame.h"
#include "base/cia301.h"

namespace sim {
SdoServer::SdoServer(SdoServerNode &node) : node_(node) {}

void SdoServer::end_transfer() { transfer_ = Transfer::none; }

void SdoServer::set_faults(const SdoServerFaults &faults) { faults_ = faults; }

bool SdoServer::in_transfer() const { return transfer_ != Transfer::none; }

void SdoServer::receive(const uint8_t *d, uint8_t length) {
    if (length < 8) return;
    switch (sdo_command_specifier(d[0])) {
    case SDO_CCS_INITIATE_DOWNLOAD: initiate_download(d); break;
    case SDO_CCS_INITIATE_UPLOAD: initiate_upload(uint16_t(d[1] | d[2] << 8), d[3]); break;
    case SDO_CCS_DOWNLOAD_SEGMENT: download_segment(d); break;
    case SDO_CCS_UPLOAD_SEGMENT: upload_segment(d[0]); break;
    case SDO_CS_ABORT: transfer_ = Transfer::none; break;  // the client ends the transfer
    default:  // block upload, block download and 7 are not served
        abort(uint16_t(d[1] | d[2] << 8), d[3], SDO_ABORT_BAD_COMMAND);
        break;
    }
}

void SdoServer::answer(uint8_t byte0, uint16_t index, uint8_t subindex, uint32_t value) {
    const uint8_t d[8] = {byte0, uint8_t(index), uint8_t(index >> 8), subindex,
                          uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    node_.sdo_send(d);
}

void SdoServer::abort(uint16_t index, uint8_t subindex, uint32_t code) {
    transfer_ = Transfer::none;
    answer(uint8_t(SDO_CS_ABORT << SDO_CS_SHIFT), index, subindex, code);
}

// A segment request that does not fit the transfer in progress (or comes without one)
// ends it; the abort names the transfer's object, or 0x0000 sub 0 when there was none.
void SdoServer::sequence_abort() {
    if (transfer_ == Transfer::none) return abort(0, 0, SDO_ABORT_BAD_COMMAND);
    abort(index_, subindex_, SDO_ABORT_BAD_COMMAND);
}

uint8_t SdoServer::answer_toggle(uint8_t toggle) const { return faults_.wrong_toggle ? toggle ^ 1 : toggle; }

bool SdoServer::fault_abort(uint16_t index, uint8_t subindex) {
    if (!faults_.abort_enabled || index != faults_.abort_index || subindex != faults_.abort_subindex) return false;
    abort(index, subindex, faults_.abort_code);
    return true;
}

void SdoServer::initiate_upload(uint16_t index, uint8_t subindex) {
    transfer_ = Transfer::none;
    if (fault_abort(index, subindex)) return;
    SdoEntry e;
    if (uint32_t code = node_.sdo_find(index, subindex, &e)) return abort(index, subindex, code);
    if (!e.readable) return abort(index, subindex, SDO_ABORT_WRITE_ONLY);
    std::vector<uint8_t> bytes;
    node_.sdo_read(index, subindex, &bytes);
    if (bytes.size() <= 4) {
        // Expedited, size indicated: n = 4 - size bytes of the data area are unused.
        uint8_t d[8] = {uint8_t(SDO_SCS_INITIATE_UPLOAD << SDO_CS_SHIFT | (4 - bytes.size()) << SDO_INIT_N_SHIFT |
                                SDO_INIT_EXPEDITED | SDO_INIT_SIZE),
                        uint8_t(index), uint8_t(index >> 8), subindex};
        std::copy(bytes.begin(), bytes.end(), &d[4]);
        return node_.sdo_send(d);
    }
    transfer_ = Transfer::upload;
    index_ = index;
    subindex_ = subindex;
    toggle_ = 0;
    data_ = bytes;
    offset_ = 0;
    answer(uint8_t(SDO_SCS_INITIATE_UPLOAD << SDO_CS_SHIFT | SDO_INIT_SIZE), index, subindex, uint32_t(bytes.size()));
}

void SdoServer::upload_segment(uint8_t byte0) {
    if (transfer_ != Transfer::upload) return sequence_abort();
    const uint8_t t = (byte0 & SDO_SEG_TOGGLE) ? 1 : 0;
    if (t != toggle_) return abort(index_, subindex_, SDO_ABORT_TOGGLE);
    const size_t k = std::min<size_t>(SDO_SEGMENT_BYTES, data_.size() - offset_);
    const bool last = offset_ + k == data_.size();
    uint8_t d[8] = {uint8_t(SDO_SCS_UPLOAD_SEGMENT << SDO_CS_SHIFT | (answer_toggle(t) ? SDO_SEG_TOGGLE : 0) |
                            (SDO_SEGMENT_BYTES - k) << SDO_SEG_N_SHIFT | (last ? SDO_SEG_LAST : 0))};
    std::copy(data_.begin() + long(offset_), data_.begin() + long(offset_ + k), &d[1]);
    offset_ += k;
    toggle_ ^= 1;
    if (last) transfer_ = Transfer::none;
    node_.sdo_send(d);
}

void SdoServer::initiate_download(const uint8_t *d) {
    transfer_ = Transfer::none;
    const uint16_t index = uint16_t(d[1] | d[2] << 8);
    const uint8_t subindex = d[3];
    const uint8_t n = (d[0] >> SDO_INIT_N_SHIFT) & 3;
    const bool expedited = d[0] & SDO_INIT_EXPEDITED;
    const bool size_indicated = d[0] & SDO_INIT_SIZE;
    if (fault_abort(index, subindex)) return;
    SdoEntry e;
    if (uint32_t code = node_.sdo_find(index, subindex, &e)) return abort(index, subindex, code);
    if (!e.writable) return abort(index, subindex, SDO_ABORT_READ_ONLY);
    if (expedited) {
        // Without the size indicated the entry's own size is taken from the data area,
        // which holds at most 4 bytes.
        const size_t length = size_indicated ? 4u - n : std::min<size_t>(e.size, 4);
        if (uint32_t code = node_.sdo_write(index, subindex, &d[4], length)) return abort(index, subindex, code);
        return answer(uint8_t(SDO_SCS_INITIATE_DOWNLOAD << SDO_CS_SHIFT), index, subindex, 0);
    }
    const uint32_t size = can_read_le32(&d[4]);
    if (size_indicated && size != e.size) return abort(index, subindex, sdo_length_abort(size, e.size));
    transfer_ = Transfer::download;
    index_ = index;
    subindex_ = subindex;
    toggle_ = 0;
    data_.clear();
    entry_size_ = e.size;
    answer(uint8_t(SDO_SCS_INITIATE_DOWNLOAD << SDO_CS_SHIFT), index, subindex, 0);
}

void SdoServer::download_segment(const uint8_t *d) {
    if (transfer_ != Transfer::download) return sequence_abort();
    const uint8_t t = (d[0] & SDO_SEG_TOGGLE) ? 1 : 0;
    const uint8_t n = (d[0] >> SDO_SEG_N_SHIFT) & 7;
    const bool last = d[0] & SDO_SEG_LAST;
    if (t != toggle_) return abort(index_, subindex_, SDO_ABORT_TOGGLE);
    data_.insert(data_.end(), &d[1], &d[1] + (SDO_SEGMENT_BYTES - n));
    if (data_.size() > entry_size_) return abort(index_, subindex_, SDO_ABORT_LENGTH_HIGH);
    if (last) {
        // An indicated size was checked against the entry at the initiate, so the
        // entry's own size decides here.
        transfer_ = Transfer::none;
        if (uint32_t code = node_.sdo_write(index_, subindex_, data_.data(), data_.size()))
            return abort(index_, subindex_, code);
    }
    toggle_ ^= 1;
    const uint8_t d_answer[8] = {
        uint8_t(SDO_SCS_DOWNLOAD_SEGMENT << SDO_CS_SHIFT | (answer_toggle(t) ? SDO_SEG_TOGGLE : 0))};
    node_.sdo_send(d_answer);
}

}  // namespace sim
