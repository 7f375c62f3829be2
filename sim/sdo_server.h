// The simulated module's SDO server: expedited and segmented upload and download on
// the default SDO channel, with the toggle, the sizes and the aborts of CiA 301. It
// knows no object of its own: it asks its node for each entry through SdoServerNode
// and hands its answers to the node, which puts them on the bus (or holds them back).
// Block transfers are not served.
#ifndef TESK_SIM_SDO_SERVER_H
#define TESK_SIM_SDO_SERVER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cia301.h"

namespace sim {

// The abort for a download of `given` bytes to an entry of `size` bytes.
inline uint32_t sdo_length_abort(size_t given, size_t size) {
    return given > size ? SDO_ABORT_LENGTH_HIGH : SDO_ABORT_LENGTH_LOW;
}

// Faults that a test can switch on: they are read as each request is served.
struct SdoServerFaults {
    bool wrong_toggle = false;   // segment answers carry the wrong toggle bit
    bool abort_enabled = false;  // abort every initiate on abort_index / abort_subindex
    uint16_t abort_index = 0;
    uint8_t abort_subindex = 0;
    uint32_t abort_code = 0;     // with this code, whatever it is
};

// An entry of the object dictionary as the server needs it.
struct SdoEntry {
    uint8_t size = 0;  // bytes
    bool readable = true;
    bool writable = false;
};

// What the server needs of its node: the object dictionary, and the way out.
class SdoServerNode {
public:
    // The entry an initiate request names: 0 and *entry, or the abort code (never 0) that
    // answers the request: no object, no subindex.
    virtual uint32_t sdo_find(uint16_t index, uint8_t subindex, SdoEntry *entry) = 0;
    // The bytes an upload of the entry carries now (sdo_find passed).
    virtual void sdo_read(uint16_t index, uint8_t subindex, std::vector<uint8_t> *bytes) = 0;
    // Stores a downloaded value of `length` bytes (sdo_find passed, the entry writable):
    // 0, or the abort code that refuses it (length, range).
    virtual uint32_t sdo_write(uint16_t index, uint8_t subindex, const uint8_t *data, size_t length) = 0;
    // An answer of the server, always 8 bytes.
    virtual void sdo_send(const uint8_t data[8]) = 0;

protected:
    ~SdoServerNode() = default;
};

class SdoServer {
public:
    explicit SdoServer(SdoServerNode &node);
    SdoServer(const SdoServer &) = delete;
    SdoServer &operator=(const SdoServer &) = delete;

    // A request of the client. SDO frames always carry 8 bytes: a shorter one is dropped
    // without an answer and the transfer in progress is left as it was.
    void receive(const uint8_t *data, uint8_t length);
    // Ends the transfer in progress without an answer (NMT stop, a reset).
    void end_transfer();
    void set_faults(const SdoServerFaults &faults);

    bool in_transfer() const;

private:
    enum class Transfer { none, upload, download };

    void initiate_upload(uint16_t index, uint8_t subindex);
    void upload_segment(uint8_t byte0);
    void initiate_download(const uint8_t *data);
    void download_segment(const uint8_t *data);
    void answer(uint8_t byte0, uint16_t index, uint8_t subindex, uint32_t value);
    void abort(uint16_t index, uint8_t subindex, uint32_t code);
    void sequence_abort();
    bool fault_abort(uint16_t index, uint8_t subindex);
    uint8_t answer_toggle(uint8_t toggle) const;

    SdoServerNode &node_;
    SdoServerFaults faults_;
    Transfer transfer_ = Transfer::none;
    uint16_t index_ = 0;
    uint8_t subindex_ = 0;
    uint8_t toggle_ = 0;
    std::vector<uint8_t> data_;
    size_t offset_ = 0;       // upload: bytes sent so far
    uint8_t entry_size_ = 0;  // download: the size of the entry being written
};

}  // namespace sim

#endif
