// Fuzz target: the EDS reader. The input is the content of an EDS file; its last 8
// bytes also serve as the data of the PDO frames decoded with the EDS read from it.
//
// Checks:
//  - the INI reader finds every section by its name and every key by its name, in any
//    letter case, and gives the first value of a repeated key;
//  - the entries are sorted by index and subindex without repeats, and find() gives each;
//  - every PDO's mapped fields follow each other bit by bit, and a field that names an
//    entry names one with its index and subindex;
//  - decoding a frame on every PDO's identifier, and on the SDO identifiers, gives a
//    text that ends inside its buffer; the recorder takes the same frames.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/cia301.h"
#include "fuzz/fuzz_support.h"
#include "platform/monitor/csv_recorder.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/ini_reader.h"

namespace {

void check_text(const monitor::DecodedFrame &d) {
    TESK_FUZZ_CHECK(std::memchr(d.text, '\0', sizeof d.text) != nullptr, 0);
    TESK_FUZZ_CHECK(unsigned(d.kind) < monitor::kFrameKindCount, unsigned(d.kind));
    TESK_FUZZ_CHECK(d.node <= 127, d.node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const monitor::IniFile ini = monitor::IniFile::parse(text);
    for (const monitor::IniSection &s : ini.sections()) {
        TESK_FUZZ_CHECK(ini.section(monitor::ascii_lower(s.name())) == &s, s.line());
        for (const monitor::IniEntry &e : s.entries()) {
            const monitor::IniEntry *found = s.find(monitor::ascii_lower(e.key));
            TESK_FUZZ_CHECK(found == &e, e.line);
        }
    }

    const monitor::Eds eds = monitor::Eds::parse(text);
    const auto &entries = eds.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            const bool ascending = entries[i - 1].index < entries[i].index ||
                                   (entries[i - 1].index == entries[i].index &&
                                    entries[i - 1].subindex < entries[i].subindex);
            TESK_FUZZ_CHECK(ascending, entries[i].index);
        }
        TESK_FUZZ_CHECK(eds.find(entries[i].index, entries[i].subindex) == &entries[i], entries[i].index);
    }
    for (const monitor::PdoDescription &p : eds.pdos()) {
        unsigned offset = 0;
        for (const monitor::MappedField &f : p.fields) {
            TESK_FUZZ_CHECK(f.bit_offset == offset, f.bit_offset);
            offset += f.bits;
            if (f.entry >= 0) {
                TESK_FUZZ_CHECK(size_t(f.entry) < entries.size(), f.entry);
                TESK_FUZZ_CHECK(entries[size_t(f.entry)].index == f.index, f.index);
                TESK_FUZZ_CHECK(entries[size_t(f.entry)].subindex == f.subindex, f.subindex);
            }
        }
        TESK_FUZZ_CHECK(p.total_bits == offset, p.total_bits);
    }

    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.length = 8;
    if (size >= 8) std::memcpy(f.data, data + size - 8, 8);
    monitor::FrameDecoder decoder(&eds);
    monitor::CsvRecorder recorder(eds);
    TESK_FUZZ_CHECK(recorder.open("/dev/null", nullptr), 0);
    monitor::DecodedFrame d;
    for (const monitor::PdoDescription &p : eds.pdos()) {
        for (uint8_t node : {uint8_t(1), uint8_t(127)}) {
            f.identifier = p.identifier(node);
            for (uint8_t length : {uint8_t(8), uint8_t(p.total_bits / 8)}) {
                f.length = length > 8 ? 8 : length;
                decoder.decode(f, monitor::Direction::received, &d);
                check_text(d);
                recorder.set_node(node);
                recorder.record(f, monitor::Direction::received, 0);
            }
        }
    }
    f.length = 8;
    for (uint32_t id : {COB_SDO_TX_BASE + 1u, COB_SDO_RX_BASE + 1u}) {
        f.identifier = id;
        for (uint8_t command = 0; command < 8; ++command) {
            f.data[0] = uint8_t(command << SDO_CS_SHIFT | (f.data[0] & 0x1F));
            decoder.decode(f, monitor::Direction::received, &d);
            check_text(d);
        }
    }
    TESK_FUZZ_CHECK(recorder.close(), 0);
    return 0;
}
