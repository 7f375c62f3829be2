/*
 * Turns the text of an EDS into a sorted object dictionary and a table of PDOs. The INI reader
 * splits the text into sections first; then the listed objects become entries_, and last the PDOs
 * are built by looking up their parameters in those entries. That order is fixed, because the
 * lookup is a binary search that needs entries_ complete and sorted. Problems on the way are
 * collected in diagnostics_ while reading goes on with defaults or without the bad part. Loading
 * from a file adds a bounded read in front of this and replaces the object only when all of it
 * succeeded.
 */
#include "platform/monitor/eds.h"

#include "base/file_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/hex.h"

namespace monitor {
namespace {

// The mask limits the text to four digits, so the buffer is large enough for any argument; 0x18
// gives "0018".
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFFu);
    return b;
}

// "1018" -> index 0x1018, no sub; "1018sub2" -> 0x1018 sub 2; false for other names.
bool parse_object_section(const std::string &name, uint16_t *index, int *sub) {
    uint32_t v = 0;
    // The length is checked first, so four characters are there to parse. Other sections drop out
    // here: "DeviceInfo" fails at its "v", which is no hex digit.
    if (name.size() < 4 || !hex_parse_u32(name.data(), 4, 4, &v)) return false;
    *index = uint16_t(v);
    // Sub -1 sorts before sub 0 in the ObjectSections map, which puts an object's own section
    // directly ahead of its sub-sections.
    if (name.size() == 4) {
        *sub = -1;
        return true;
    }
    const std::string rest = ascii_lower(name.substr(4));
    // A rest shorter than three characters never equals "sub", so the subtraction after it cannot
    // wrap around. The digits are hexadecimal: "1018sub10" is sub 16.
    if (rest.compare(0, 3, "sub") != 0 || !hex_parse_u32(rest.data() + 3, rest.size() - 3, 2, &v)) return false;
    *sub = int(v);
    return true;
}

bool parse_access(const std::string &text, Access *out) {
    const std::string a = ascii_lower(text);
    if (a == "ro") *out = Access::ro;
    else if (a == "wo") *out = Access::wo;
    else if (a == "rw") *out = Access::rw;
    else if (a == "rwr") *out = Access::rwr;
    else if (a == "rww") *out = Access::rww;
    else if (a == "const") *out = Access::constant;
    else return false;
    return true;
}

// Splits "Vpp measured [mV]" (17 characters, "[" at 13) into the unit, two characters from 14, and
// the label, cut back over the blank to 12 characters. Without a closing bracket at the very end,
// or with nothing between the brackets, the whole name is the label and the unit is empty.
void split_unit(const std::string &name, std::string *label, std::string *unit) {
    const size_t close = name.size();
    if (close >= 2 && name.back() == ']') {
        const size_t open = name.rfind('[');
        if (open != std::string::npos && open + 1 < close - 1) {
            *unit = name.substr(open + 1, close - 1 - open - 1);
            size_t end = open;
            while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '\t')) --end;
            *label = name.substr(0, end);
            // A name that is nothing but "[mV]" leaves no label; it falls through, so that the
            // whole name becomes the label and the unit set above is cleared again.
            if (!label->empty()) return;
        }
    }
    *label = name;
    unit->clear();
}

}  // namespace

const char *access_name(Access a) {
    switch (a) {
    case Access::ro: return "ro";
    case Access::wo: return "wo";
    case Access::rw: return "rw";
    case Access::rwr: return "rwr";
    case Access::rww: return "rww";
    case Access::constant: return "const";
    }
    // Reached only for a value that is none of the enumerators.
    return "?";
}

Eds Eds::parse(std::string_view text) {
    Eds eds;
    eds.file_ = IniFile::parse(text);
    // The reader's own diagnostics go in first, so the sort below merges them with those of the
    // two steps that follow.
    eds.diagnostics_ = eds.file_.diagnostics();
    eds.read_objects();
    eds.read_pdos();
    std::stable_sort(eds.diagnostics_.begin(), eds.diagnostics_.end(),
                     [](const Diagnostic &a, const Diagnostic &b) { return a.line < b.line; });
    return eds;
}

bool Eds::load_file(const std::string &path, std::string *error) {
    // Read only from a regular file of at most kMaxFileBytes: a FIFO, a device such as
    // /dev/zero or a file of junk is refused, without blocking, before it is read.
    struct stat st = {};
    const char *refused = nullptr;
    const int fd = file_open_regular(path.c_str(), &st, &refused);
    if (fd == FILE_OPEN_FAILED) {
        if (error) *error = "cannot open EDS file " + path + ": " + refused;
        return false;
    }
    std::string problem;
    // Here the file was refused without a descriptor, so the read below is skipped and there is
    // nothing to close; the message says "cannot read" instead of "cannot open".
    if (fd < 0) {
        problem = refused;
    } else if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
        problem = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
    }
    std::string text;
    if (problem.empty()) {
        // The file may grow while it is read: never more than the bound.
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            // The buffer starts one byte larger than the size from stat, so a file that kept its
            // size reaches its end with room to spare. A file of 1000 bytes gets 1001, and the
            // second read returns 0. Only a file that grew fills the buffer and makes it double.
            if (got == text.size()) {
                // The buffer may reach the bound plus one byte. Once that is full, the file is
                // proven too large, and the check after the loop reports it.
                if (text.size() > kMaxFileBytes) break;
                text.resize(std::min(text.size() * 2, kMaxFileBytes + 1));
            }
            const ssize_t n = ::read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // The text is taken at once, because the close() below may change errno.
                problem = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // Cuts off the part of the buffer that was never filled; otherwise its zero bytes would be
        // parsed as content.
        text.resize(got);
        if (problem.empty() && got > kMaxFileBytes) {
            problem = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        }
    }
    if (fd >= 0) ::close(fd);
    if (!problem.empty()) {
        if (error) *error = "cannot read EDS file " + path + ": " + problem;
        return false;
    }
    Eds eds = parse(text);
    // parse() accepts any text, so an empty object list is the sign that the file is not a usable
    // EDS. The result is still in a local here, and *this is untouched.
    if (eds.objects().empty()) {
        if (error) *error = "EDS file " + path + " names no objects";
        return false;
    }
    *this = std::move(eds);
    // Set after the move, which overwrites path_ with the empty one of the parsed object.
    path_ = path;
    return true;
}

void Eds::report(int line, const std::string &message) { diagnostics_.push_back({line, message}); }

void Eds::read_objects() {
    // Every object section by (index, sub); sub -1 is the object's own section.
    ObjectSections sections;
    // The map points into file_, so it is only good while file_ stays unchanged; it lives no
    // longer than this call. If two section names give the same index and sub, the later section
    // wins.
    for (const IniSection &s : file_.sections()) {
        uint16_t index;
        int sub;
        if (parse_object_section(s.name(), &index, &sub)) sections[{index, sub}] = &s;
    }
    for (const char *list : {"MandatoryObjects", "OptionalObjects", "ManufacturerObjects"})
        if (const IniSection *s = file_.section(list)) read_object_list(*s);
    // Sorting brings equal indexes together, which the duplicate check and std::unique rely on,
    // and the binary search further down needs it too.
    std::sort(objects_.begin(), objects_.end());
    for (size_t i = 1; i < objects_.size(); ++i)
        if (objects_[i] == objects_[i - 1]) report(0, "object 0x" + hex4(objects_[i]) + " is listed twice");
    // Without this, an object listed twice would be read twice and its entries would appear twice
    // in entries_.
    objects_.erase(std::unique(objects_.begin(), objects_.end()), objects_.end());

    for (uint16_t index : objects_) read_object(index, sections);
    // Looks only at the objects' own sections, so an unlisted RECORD gives one message and not one
    // for each sub-section. Such an object gets no entries.
    for (const auto &kv : sections) {
        if (!std::binary_search(objects_.begin(), objects_.end(), kv.first.first) && kv.first.second < 0)
            report(kv.second->line(), "[" + kv.second->name() + "] is in no object list");
    }
    // The same order as in find_position(); the two must change together.
    std::sort(entries_.begin(), entries_.end(), [](const ObjectEntry &a, const ObjectEntry &b) {
        return a.index != b.index ? a.index < b.index : a.subindex < b.subindex;
    });
}

// One of the three lists: `SupportedObjects=n`, then `1=0x1000` ... `n=...`.
void Eds::read_object_list(const IniSection &s) {
    const std::string list = "[" + s.name() + "]";
    const IniEntry *count_entry = s.find("SupportedObjects");
    const EdsNumber count = count_entry ? parse_eds_number(count_entry->value) : EdsNumber();
    // The upper bound also limits the loop below. An unusable count drops the whole list, while a
    // bad single entry costs only that entry.
    if (!count.ok || count.value < 0 || count.value > 0xFFFF) {
        report(s.line(), list + " has no usable SupportedObjects");
        return;
    }
    for (int64_t i = 1; i <= count.value; ++i) {
        const IniEntry *e = s.find(std::to_string(i));
        const EdsNumber n = e ? parse_eds_number(e->value) : EdsNumber();
        if (!n.ok || n.node_id_relative || n.value < 0 || n.value > 0xFFFF) {
            report(e ? e->line : s.line(), list + " entry " + std::to_string(i) + " is not an object index");
            continue;
        }
        objects_.push_back(uint16_t(n.value));
    }
    // The one extra entry is SupportedObjects itself: a count of 3 needs 4 keys in the section. A
    // mismatch is only reported, and the indexes read above stay.
    if (int64_t(s.entries().size()) != count.value + 1)
        report(s.line(), list + " lists another number of objects than SupportedObjects");
}

// A listed object: a VAR (or DOMAIN) is its own entry; an ARRAY or RECORD has one entry
// per sub-section, as many as its SubNumber says.
void Eds::read_object(uint16_t index, const ObjectSections &sections) {
    const auto it = sections.find({index, -1});
    if (it == sections.end()) {
        report(0, "object 0x" + hex4(index) + " is listed but has no section");
        return;
    }
    const IniSection &s = *it->second;
    // Not stored itself: it carries the name, type and flags that read_entry() copies into each
    // entry of the object.
    ObjectEntry object;
    object.name = s.find("ParameterName") ? s.find("ParameterName")->value : std::string();
    const IniEntry *ot = s.find("ObjectType");
    const EdsNumber type = ot ? parse_eds_number(ot->value) : EdsNumber();
    // An object without a usable ObjectType is read as a VAR.
    object.object_type = type.ok ? uint8_t(type.value) : kObjectVar;
    if (const IniEntry *f = s.find("ObjFlags")) object.obj_flags = uint32_t(parse_eds_number(f->value).value);
    if (const IniEntry *c = s.find("CompactSubObj")) {
        const EdsNumber n = parse_eds_number(c->value);
        if (n.ok && n.value != 0) report(c->line, "[" + s.name() + "] CompactSubObj is not supported");
    }
    if (object.object_type == kObjectVar || object.object_type == kObjectDomain) {
        read_entry(s, index, 0, object);
        return;
    }
    if (object.object_type != kObjectArray && object.object_type != kObjectRecord) {
        report(s.line(), "[" + s.name() + "] has an ObjectType that is not VAR, ARRAY or RECORD");
        return;
    }
    int found = 0;
    // Starting at sub 0 steps over the object's own section at -1. The map keeps the subs of one
    // index next to each other in rising order, so the loop ends at the first other index.
    for (auto sub = sections.lower_bound({index, 0}); sub != sections.end() && sub->first.first == index; ++sub) {
        // Must come before the narrowing to 8 bits, which would turn sub 0x101 into sub 1.
        if (sub->first.second > 0xFF) {
            report(sub->second->line(), "[" + sub->second->name() + "] has a subindex above 0xFF");
            continue;
        }
        read_entry(*sub->second, index, uint8_t(sub->first.second), object);
        ++found;
    }
    const IniEntry *sn = s.find("SubNumber");
    const EdsNumber subs = sn ? parse_eds_number(sn->value) : EdsNumber();
    // Sub 0 counts as well: sub0 to sub4 need SubNumber=5. The entries are already stored and
    // stay, whatever SubNumber says.
    if (!subs.ok || subs.value != found)
        report(s.line(), "[" + s.name() + "] SubNumber does not match its " + std::to_string(found) +
                             " sub-sections");
}

// One entry from its section; object gives the name, type and flags of its object.
void Eds::read_entry(const IniSection &s, uint16_t index, uint8_t sub, const ObjectEntry &object) {
    // A missing or bad key leaves the member at its default and adds a diagnostic where one is
    // due; the entry is stored in any case.
    ObjectEntry e;
    e.index = index;
    e.subindex = sub;
    e.object_name = object.name;
    e.object_type = object.object_type;
    e.line = s.line();
    const std::string where = "[" + s.name() + "]";
    if (const IniEntry *v = s.find("ParameterName")) e.name = v->value;
    else report(s.line(), where + " has no ParameterName");
    split_unit(e.name, &e.label, &e.unit);
    const IniEntry *dt = s.find("DataType");
    const EdsNumber t = dt ? parse_eds_number(dt->value) : EdsNumber();
    if (t.ok && !t.node_id_relative && t.value >= 0 && t.value <= 0xFFFF) e.data_type = uint16_t(t.value);
    else report(s.line(), where + " has no usable DataType");
    // Zero bits means no fixed length, which is right for the four types named here and otherwise
    // marks an unknown type. Data type 0 is passed over because it is also what an unusable
    // DataType leaves, reported just above.
    if (e.data_type && data_type_bits(e.data_type) == 0 && e.data_type != kVisibleString &&
        e.data_type != kOctetString && e.data_type != kUnicodeString && e.data_type != kDomain)
        report(s.line(), where + " has the unknown DataType " + data_type_name(e.data_type));
    const IniEntry *ac = s.find("AccessType");
    // parse_access() does not touch its output on failure, so the entry stays ro and counts as not
    // writable.
    if (!ac || !parse_access(ac->value, &e.access)) report(s.line(), where + " has no usable AccessType");
    if (const IniEntry *v = s.find("DefaultValue")) e.default_text = v->value;
    if (const IniEntry *v = s.find("PDOMapping")) {
        const EdsNumber m = parse_eds_number(v->value);
        if (m.ok && (m.value == 0 || m.value == 1)) e.pdo_mapping = m.value == 1;
        else report(v->line, where + " PDOMapping is neither 0 nor 1");
    }
    // The entry's own ObjFlags replaces the flags of the object; the two are not combined.
    e.obj_flags = object.obj_flags;
    if (const IniEntry *v = s.find("ObjFlags")) {
        const EdsNumber f = parse_eds_number(v->value);
        if (f.ok) e.obj_flags = uint32_t(f.value);
        else report(v->line, where + " ObjFlags is not a number");
    }
    // Limits count only as a pair; a single one is passed over silently. Values relative to the
    // node-id are rejected, since the limits are stored as plain numbers.
    const IniEntry *lo = s.find("LowLimit"), *hi = s.find("HighLimit");
    if (lo && hi) {
        const EdsNumber l = parse_eds_number(lo->value), h = parse_eds_number(hi->value);
        if (l.ok && h.ok && !l.node_id_relative && !h.node_id_relative) {
            e.has_limits = true;
            e.low_limit = l.value;
            e.high_limit = h.value;
        } else {
            report(lo->line, where + " LowLimit or HighLimit is not a number");
        }
    }
    entries_.push_back(std::move(e));
}

int Eds::find_position(uint16_t index, uint8_t subindex) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(index, subindex),
                                     [](const ObjectEntry &e, const std::pair<uint16_t, uint8_t> &k) {
                                         return e.index != k.first ? e.index < k.first : e.subindex < k.second;
                                     });
    if (it == entries_.end() || it->index != index || it->subindex != subindex) return -1;
    // MappedField::entry stores this position and not a pointer, so it stays right when the whole
    // Eds is moved or copied.
    return int(it - entries_.begin());
}

// The pointer goes into entries_, so a later load_file() on the same object makes it invalid.
const ObjectEntry *Eds::find(uint16_t index, uint8_t subindex) const {
    const int p = find_position(index, subindex);
    return p < 0 ? nullptr : &entries_[size_t(p)];
}

void Eds::read_pdos() {
    // objects_ is sorted, and that alone gives pdos() its order of RPDOs before TPDOs, each by
    // number.
    for (uint16_t index : objects_) {
        if (index >= 0x1400 && index <= 0x15FF) read_pdo(index, false);
        if (index >= 0x1800 && index <= 0x19FF) read_pdo(index, true);
    }
}

void Eds::read_pdo(uint16_t comm, bool transmit) {
    // Index 0x1803 gives 0x1803 - 0x1800 + 1 = 4, so "TPDO4".
    const std::string name = std::string(transmit ? "TPDO" : "RPDO") + std::to_string(comm - (transmit ? 0x1800 : 0x1400) + 1);
    PdoDescription pdo;
    pdo.transmit = transmit;
    pdo.number = unsigned(comm - (transmit ? 0x1800 : 0x1400) + 1);
    const ObjectEntry *cob = find(comm, 1);
    if (!cob) {
        report(0, name + ": object 0x" + hex4(comm) + " has no sub 1 (COB-ID)");
        // Without a usable COB-ID the PDO is left out altogether. Later failures still store it,
        // with the fields read so far, so its identifier stays known.
        return;
    }
    pdo.cob_id = parse_eds_number(cob->default_text);
    if (!pdo.cob_id.ok) {
        report(cob->line, name + ": the COB-ID is not a number");
        return;
    }
    // A COB-ID of 0x80000180 has bit 31 set and is not valid. Its mapping is still read, but
    // pdo_at() will not find it.
    pdo.valid = (uint64_t(pdo.cob_id.value) & 0x80000000u) == 0;
    if (const ObjectEntry *tt = find(comm, 2)) pdo.transmission_type = uint8_t(parse_eds_number(tt->default_text).value);

    // Both ranges lie 0x200 below their mapping parameters: 0x1400 goes with 0x1600, 0x1803 with
    // 0x1A03.
    const uint16_t map = uint16_t(comm + 0x200);
    const ObjectEntry *count = find(map, 0);
    if (!count) {
        report(0, name + ": no mapping parameter 0x" + hex4(map));
        pdos_.push_back(pdo);
        return;
    }
    const EdsNumber n = parse_eds_number(count->default_text);
    // 64 is the most that can fit, as each field takes at least one of the 64 data bits.
    if (!n.ok || n.value < 0 || n.value > 64) {
        report(count->line, name + ": the number of mapped objects is not usable");
        pdos_.push_back(pdo);
        return;
    }
    for (int64_t i = 1; i <= n.value; ++i) {
        const ObjectEntry *m = find(map, uint8_t(i));
        const EdsNumber v = m ? parse_eds_number(m->default_text) : EdsNumber();
        if (!v.ok || v.node_id_relative) {
            report(m ? m->line : count->line, name + ": mapped object " + std::to_string(i) + " is missing or not a number");
            // Stops here instead of skipping, because the offset of each later field depends on
            // the length of this one.
            break;
        }
        MappedField f;
        // 0x21000110 gives index 0x2100, sub 0x01 and 0x10 = 16 bits. The offset is the sum of the
        // lengths before it: after one field of 8 bits, this one starts at bit 8.
        f.index = uint16_t(uint64_t(v.value) >> 16);
        f.subindex = uint8_t(uint64_t(v.value) >> 8);
        f.bits = uint8_t(v.value);
        f.bit_offset = uint16_t(pdo.total_bits);
        if (f.bits == 0) {
            report(m->line, name + ": mapped object " + std::to_string(i) + " has length 0");
            break;
        }
        // A dummy entry keeps entry at -1 but still adds its bits below, so the fields after it
        // land at the right offset.
        if (f.index >= 0x1000) f.entry = find_mapped_entry(f, m->line, name);
        pdo.total_bits += f.bits;
        pdo.fields.push_back(f);
    }
    // The PDO is stored with all its fields even so; code that uses total_bits or the offsets must
    // not assume that they stay within 64.
    if (pdo.total_bits > 64) report(count->line, name + ": the mapping is longer than 64 bits");
    pdos_.push_back(pdo);
}

// The entry that a mapping names, checked against its length and PDOMapping; -1 if
// the file does not describe it.
int Eds::find_mapped_entry(const MappedField &f, int line, const std::string &pdo_name) {
    // Findings below are only reported, and the position is returned all the same. The length in
    // the mapping, not that of the data type, sets the layout.
    const int entry = find_position(f.index, f.subindex);
    if (entry < 0) {
        report(line, pdo_name + ": maps 0x" + hex4(f.index) + " sub " + std::to_string(f.subindex) +
                         ", which the file does not describe");
        return entry;
    }
    const ObjectEntry &e = entries_[size_t(entry)];
    const unsigned bits = data_type_bits(e.data_type);
    // Types without a fixed length give 0 and are not compared.
    if (bits != 0 && bits != f.bits)
        report(line, pdo_name + ": maps " + std::to_string(f.bits) + " bits of 0x" + hex4(f.index) + " sub " +
                         std::to_string(f.subindex) + ", a " + data_type_name(e.data_type));
    if (!e.pdo_mapping)
        report(line, pdo_name + ": maps 0x" + hex4(f.index) + " sub " + std::to_string(f.subindex) +
                         ", which has PDOMapping=0");
    return entry;
}

// With a COB-ID of $NODEID+0x180, node 5 matches 0x185. Bits above the lowest 11 of the identifier
// are ignored, so a caller must rule out 29-bit identifiers itself. If two PDOs share an
// identifier, the lower number wins. The pointer goes into pdos_ and is valid as long as that is
// unchanged.
const PdoDescription *Eds::pdo_at(uint32_t identifier, uint8_t node_id, bool transmit) const {
    for (const PdoDescription &p : pdos_)
        if (p.transmit == transmit && p.valid && p.identifier(node_id) == (identifier & 0x7FFu)) return &p;
    return nullptr;
}

std::string Eds::product_name() const {
    const std::string *v = file_.value("DeviceInfo", "ProductName");
    return v ? *v : std::string();
}

}  // namespace monitor
