// The object dictionary and the PDO layout that a CiA 306 electronic data sheet (EDS)
// describes, read with the INI reader of ini_reader.h.
//
// What is read:
//  - the objects listed in [MandatoryObjects], [OptionalObjects] and [ManufacturerObjects]
//    (`SupportedObjects=n`, then `1=0x1000` ...). A VAR is section [1000]; an ARRAY or
//    RECORD is [1018] with SubNumber, and its entries [1018sub0], [1018sub1] ...
//    (subindex in hexadecimal). Objects with sections but in no list are reported.
//  - of each entry: ParameterName, DataType, AccessType, DefaultValue, LowLimit and
//    HighLimit, PDOMapping, ObjFlags.
//  - the PDOs: communication parameters 0x1400..0x15FF (RPDO 1..512) and 0x1800..0x19FF
//    (TPDO 1..512), sub 1 COB-ID (bit 31: not valid) and sub 2 transmission type; their
//    mapping parameters 0x1600.. and 0x1A00.., sub 0 the count, sub 1.. the mapped
//    objects as 0xIIIISSLL (index, subindex, length in bits). Dummy entries (index
//    0x0001..0x0007 and the other data type indexes below 0x1000) are mapped padding.
//
// Units: CiA 306 has no key for a unit. This project writes the unit in square brackets
// at the end of the ParameterName ("Vpp measured [mV]"); ObjectEntry::label and ::unit
// give the two parts.
//
// Problems (an unknown data type, a mapping that names an object that is not in the
// file, a COB-ID that is not a number) are diagnostics; the rest of the file is used.
//
// The data types and the values they give are in eds_types.h; where the module's own
// EDS lies beside the program, in eds_location.h.
#ifndef TESK_PLATFORM_MONITOR_EDS_H
#define TESK_PLATFORM_MONITOR_EDS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/monitor/eds_types.h"
#include "platform/monitor/ini_reader.h"

namespace monitor {

// CiA 306 AccessType: ro, wo, rw, rwr (rw, read by TPDO), rww (rw, written by RPDO), const.
enum class Access : uint8_t { ro, wo, rw, rwr, rww, constant };
const char *access_name(Access access);

// ObjFlags bits (CiA 306).
constexpr uint32_t kObjFlagRefuseWrite = 0x1;  // not written when a configuration is downloaded
constexpr uint32_t kObjFlagRefuseRead = 0x2;   // not read when the device is scanned

// Object types (the ObjectType key).
constexpr uint8_t kObjectDomain = 0x2;
constexpr uint8_t kObjectVar = 0x7;
constexpr uint8_t kObjectArray = 0x8;
constexpr uint8_t kObjectRecord = 0x9;

// One entry (index, subindex) of the dictionary. A VAR is one entry with subindex 0.
struct ObjectEntry {
    uint16_t index = 0;
    uint8_t subindex = 0;
    std::string name;         // ParameterName as written
    std::string label;        // name without the unit: "Vpp measured"
    std::string unit;         // "mV"; empty when the name gives none
    std::string object_name;  // ParameterName of the object (of the ARRAY or RECORD)
    uint8_t object_type = kObjectVar;  // of the object
    uint16_t data_type = 0;
    Access access = Access::ro;
    std::string default_text;  // DefaultValue as written; empty if absent
    bool pdo_mapping = false;
    uint32_t obj_flags = 0;
    bool has_limits = false;   // both LowLimit and HighLimit given
    int64_t low_limit = 0;
    int64_t high_limit = 0;
    int line = 0;              // line of the entry's section in the file

    bool readable() const { return access != Access::wo; }
    bool writable() const {
        return access == Access::wo || access == Access::rw || access == Access::rwr ||
               access == Access::rww;
    }
};

// One object mapped into a PDO.
struct MappedField {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint8_t bits = 0;        // length in the PDO
    uint16_t bit_offset = 0; // from bit 0 of data byte 0
    int entry = -1;          // position in Eds::entries(); -1 for a dummy or an unknown object
};

struct PdoDescription {
    bool transmit = false;      // TPDO (sent by the node) or RPDO (received by it)
    unsigned number = 0;        // 1-based: TPDO1 is 0x1800 / 0x1A00
    EdsNumber cob_id;           // as written, may be relative to the node-id
    bool valid = true;          // bit 31 of the COB-ID clear
    uint8_t transmission_type = 0;
    std::vector<MappedField> fields;
    unsigned total_bits = 0;
    // The 11-bit identifier for a node: (COB-ID resolved for node_id) AND 0x7FF.
    uint32_t identifier(uint8_t node_id) const {
        return uint32_t(cob_id.resolve(node_id)) & 0x7FFu;
    }
};

class Eds {
public:
    // Reads an EDS from text; never fails, see diagnostics().
    static Eds parse(std::string_view text);
    // A real EDS is well under 1 MiB; a file above this is refused unread.
    static constexpr size_t kMaxFileBytes = size_t(16) << 20;
    // Reads the file; false with a reason if it cannot be read: it must be a regular
    // file of at most kMaxFileBytes and name at least one object. Its content is taken
    // as parse() takes it; on failure *this is left as it was.
    bool load_file(const std::string &path, std::string *error);

    // Entries sorted by index and subindex.
    const std::vector<ObjectEntry> &entries() const { return entries_; }
    // The entry, or nullptr.
    const ObjectEntry *find(uint16_t index, uint8_t subindex) const;
    // Position of the entry in entries(), or -1.
    int find_position(uint16_t index, uint8_t subindex) const;
    // The objects of the three lists, sorted.
    const std::vector<uint16_t> &objects() const { return objects_; }

    // RPDOs and TPDOs, ordered RPDO1.., then TPDO1...
    const std::vector<PdoDescription> &pdos() const { return pdos_; }
    // The PDO that a node with this node-id sends (transmit) or receives on the
    // identifier; nullptr if the EDS has none there.
    const PdoDescription *pdo_at(uint32_t identifier, uint8_t node_id, bool transmit) const;

    const IniFile &file() const { return file_; }
    // [DeviceInfo] ProductName, or "" if it is missing.
    std::string product_name() const;
    const std::vector<Diagnostic> &diagnostics() const { return diagnostics_; }
    const std::string &path() const { return path_; }

private:
    // Object sections by (index, subindex); subindex -1 is the object's own section.
    using ObjectSections = std::map<std::pair<uint16_t, int>, const IniSection *>;
    void report(int line, const std::string &message);
    void read_objects();
    void read_object_list(const IniSection &list);
    void read_object(uint16_t index, const ObjectSections &sections);
    void read_entry(const IniSection &s, uint16_t index, uint8_t sub, const ObjectEntry &object);
    void read_pdos();
    void read_pdo(uint16_t comm_index, bool transmit);
    int find_mapped_entry(const MappedField &field, int line, const std::string &pdo_name);

    IniFile file_;
    std::string path_;
    std::vector<ObjectEntry> entries_;
    std::vector<uint16_t> objects_;
    std::vector<PdoDescription> pdos_;
    std::vector<Diagnostic> diagnostics_;
};


}  // namespace monitor

#endif
