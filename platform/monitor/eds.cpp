#include "platform/monitor/eds.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace monitor {
namespace {

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFFu);
    return b;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "1018" -> index 0x1018, no sub; "1018sub2" -> 0x1018 sub 2; false for other names.
bool parse_object_section(const std::string &name, uint16_t *index, int *sub) {
    if (name.size() < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(name[size_t(i)]);
        if (d < 0) return false;
        v = v << 4 | unsigned(d);
    }
    *index = uint16_t(v);
    if (name.size() == 4) {
        *sub = -1;
        return true;
    }
    const std::string rest = ascii_lower(name.substr(4));
    if (rest.size() < 4 || rest.size() > 5 || rest.compare(0, 3, "sub") != 0) return false;
    unsigned s = 0;
    for (size_t i = 3; i < rest.size(); ++i) {
        const int d = hex_digit(rest[i]);
        if (d < 0) return false;
        s = s << 4 | unsigned(d);
    }
    *sub = int(s);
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

void split_unit(const std::string &name, std::string *label, std::string *unit) {
    const size_t close = name.size();
    if (close >= 2 && name.back() == ']') {
        const size_t open = name.rfind('[');
        if (open != std::string::npos && open + 1 < close - 1) {
            *unit = name.substr(open + 1, close - 1 - open - 1);
            size_t end = open;
            while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '\t')) --end;
            *label = name.substr(0, end);
            if (!label->empty()) return;
        }
    }
    *label = name;
    unit->clear();
}

uint64_t sign_extend(uint64_t bits, unsigned count) {
    if (count == 0 || count >= 64) return bits;
    const uint64_t sign = uint64_t(1) << (count - 1);
    bits &= (sign << 1) - 1;
    return (bits ^ sign) - sign;
}

}  // namespace

unsigned data_type_bits(uint16_t t) {
    switch (t) {
    case kBoolean: return 1;
    case kInteger8:
    case kUnsigned8: return 8;
    case kInteger16:
    case kUnsigned16: return 16;
    case kInteger24:
    case kUnsigned24: return 24;
    case kInteger32:
    case kUnsigned32:
    case kReal32: return 32;
    case kInteger40:
    case kUnsigned40: return 40;
    case kInteger48:
    case kUnsigned48: return 48;
    case kInteger56:
    case kUnsigned56: return 56;
    case kInteger64:
    case kUnsigned64:
    case kReal64: return 64;
    default: return 0;
    }
}

bool data_type_signed(uint16_t t) {
    switch (t) {
    case kInteger8:
    case kInteger16:
    case kInteger24:
    case kInteger32:
    case kInteger40:
    case kInteger48:
    case kInteger56:
    case kInteger64: return true;
    default: return false;
    }
}

std::string data_type_name(uint16_t t) {
    static const std::map<uint16_t, const char *> names = {
        {kBoolean, "BOOLEAN"},       {kInteger8, "INTEGER8"},     {kInteger16, "INTEGER16"},
        {kInteger32, "INTEGER32"},   {kUnsigned8, "UNSIGNED8"},   {kUnsigned16, "UNSIGNED16"},
        {kUnsigned32, "UNSIGNED32"}, {kReal32, "REAL32"},         {kVisibleString, "VISIBLE_STRING"},
        {kOctetString, "OCTET_STRING"}, {kUnicodeString, "UNICODE_STRING"}, {kDomain, "DOMAIN"},
        {kInteger24, "INTEGER24"},   {kReal64, "REAL64"},         {kInteger40, "INTEGER40"},
        {kInteger48, "INTEGER48"},   {kInteger56, "INTEGER56"},   {kInteger64, "INTEGER64"},
        {kUnsigned24, "UNSIGNED24"}, {kUnsigned40, "UNSIGNED40"}, {kUnsigned48, "UNSIGNED48"},
        {kUnsigned56, "UNSIGNED56"}, {kUnsigned64, "UNSIGNED64"},
    };
    const auto it = names.find(t);
    return it != names.end() ? it->second : "0x" + hex4(t);
}

const char *access_name(Access a) {
    switch (a) {
    case Access::ro: return "ro";
    case Access::wo: return "wo";
    case Access::rw: return "rw";
    case Access::rwr: return "rwr";
    case Access::rww: return "rww";
    case Access::constant: return "const";
    }
    return "?";
}

bool extract_bits(const uint8_t *data, size_t length, unsigned bit_offset, unsigned bits,
                  uint64_t *out) {
    if (bits == 0 || bits > 64 || size_t(bit_offset) + bits > length * 8) return false;
    uint64_t v = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned b = bit_offset + i;
        if ((data[b / 8] >> (b % 8)) & 1) v |= uint64_t(1) << i;
    }
    *out = v;
    return true;
}

Value value_from_bits(uint16_t t, uint64_t bits, unsigned count) {
    Value v;
    if (count < 64) bits &= (uint64_t(1) << count) - 1;
    if (t == kBoolean) {
        v.kind = Value::boolean;
        v.i = bits != 0;
    } else if (t == kReal32 && count == 32) {
        float f;
        const uint32_t b = uint32_t(bits);
        std::memcpy(&f, &b, sizeof f);
        v.kind = Value::real;
        v.d = f;
        v.single = true;
    } else if (t == kReal64 && count == 64) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        v.kind = Value::real;
        v.d = d;
    } else if (data_type_signed(t)) {
        v.kind = Value::signed_integer;
        v.i = int64_t(sign_extend(bits, count));
    } else {
        v.kind = Value::unsigned_integer;
        v.u = bits;
    }
    return v;
}

Value value_from_bytes(uint16_t t, const uint8_t *data, size_t length) {
    Value v;
    if (t == kVisibleString || t == kUnicodeString) {
        v.kind = Value::text;
        v.s.assign(reinterpret_cast<const char *>(data), length);
        return v;
    }
    const unsigned type_bits = data_type_bits(t);
    if (type_bits == 0 || length == 0) {
        v.kind = Value::bytes;
        v.s.assign(reinterpret_cast<const char *>(data), length);
        return v;
    }
    const size_t take = std::min<size_t>(length, (type_bits + 7) / 8);
    uint64_t bits = 0;
    for (size_t i = 0; i < take; ++i) bits |= uint64_t(data[i]) << (8 * i);
    return value_from_bits(t, bits, std::min<unsigned>(type_bits, unsigned(take * 8)));
}

std::string format_value(const Value &v) {
    char b[40];
    switch (v.kind) {
    case Value::none: return "";
    case Value::boolean: return v.i ? "true" : "false";
    case Value::signed_integer:
        std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v.i));
        return b;
    case Value::unsigned_integer:
        std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v.u));
        return b;
    case Value::real:
        std::snprintf(b, sizeof b, v.single ? "%.7g" : "%.15g", v.d);
        return b;
    case Value::text: {
        std::string out = "\"";
        for (unsigned char c : v.s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += char(c);
            } else if (c >= 0x20 && c < 0x7F) {
                out += char(c);
            } else {
                std::snprintf(b, sizeof b, "\\x%02X", c);
                out += b;
            }
        }
        return out + "\"";
    }
    case Value::bytes: {
        std::string out;
        for (unsigned char c : v.s) {
            std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
            out += b;
        }
        return out;
    }
    }
    return "";
}

Eds Eds::parse(std::string_view text) {
    Eds eds;
    eds.file_ = IniFile::parse(text);
    eds.diagnostics_ = eds.file_.diagnostics();
    eds.read_objects();
    eds.read_pdos();
    std::stable_sort(eds.diagnostics_.begin(), eds.diagnostics_.end(),
                     [](const Diagnostic &a, const Diagnostic &b) { return a.line < b.line; });
    return eds;
}

bool Eds::load_file(const std::string &path, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open EDS file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        if (error) *error = "cannot read EDS file " + path;
        return false;
    }
    *this = parse(text.str());
    path_ = path;
    return true;
}

void Eds::read_objects() {
    // Every object section by (index, sub); sub -1 is the object's own section.
    std::map<std::pair<uint16_t, int>, const IniSection *> sections;
    for (const IniSection &s : file_.sections()) {
        uint16_t index;
        int sub;
        if (parse_object_section(s.name(), &index, &sub)) sections[{index, sub}] = &s;
    }
    auto report = [this](int line, const std::string &m) { diagnostics_.push_back({line, m}); };

    for (const char *list : {"MandatoryObjects", "OptionalObjects", "ManufacturerObjects"}) {
        const IniSection *s = file_.section(list);
        if (!s) continue;
        const IniEntry *count_entry = s->find("SupportedObjects");
        const EdsNumber count = count_entry ? parse_eds_number(count_entry->value) : EdsNumber();
        if (!count.ok || count.value < 0 || count.value > 0xFFFF) {
            report(s->line(), std::string("[") + list + "] has no usable SupportedObjects");
            continue;
        }
        for (int64_t i = 1; i <= count.value; ++i) {
            const IniEntry *e = s->find(std::to_string(i));
            const EdsNumber n = e ? parse_eds_number(e->value) : EdsNumber();
            if (!n.ok || n.node_id_relative || n.value < 0 || n.value > 0xFFFF) {
                report(e ? e->line : s->line(),
                       std::string("[") + list + "] entry " + std::to_string(i) + " is not an object index");
                continue;
            }
            objects_.push_back(uint16_t(n.value));
        }
        if (int64_t(s->entries().size()) != count.value + 1)
            report(s->line(), std::string("[") + list + "] lists another number of objects than SupportedObjects");
    }
    std::sort(objects_.begin(), objects_.end());
    for (size_t i = 1; i < objects_.size(); ++i)
        if (objects_[i] == objects_[i - 1]) report(0, "object 0x" + hex4(objects_[i]) + " is listed twice");
    objects_.erase(std::unique(objects_.begin(), objects_.end()), objects_.end());

    auto read_entry = [&](const IniSection &s, uint16_t index, uint8_t sub, const ObjectEntry &object) {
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
        if (e.data_type && data_type_bits(e.data_type) == 0 && e.data_type != kVisibleString &&
            e.data_type != kOctetString && e.data_type != kUnicodeString && e.data_type != kDomain)
            report(s.line(), where + " has the unknown DataType " + data_type_name(e.data_type));
        const IniEntry *ac = s.find("AccessType");
        if (!ac || !parse_access(ac->value, &e.access)) report(s.line(), where + " has no usable AccessType");
        if (const IniEntry *v = s.find("DefaultValue")) e.default_text = v->value;
        if (const IniEntry *v = s.find("PDOMapping")) {
            const EdsNumber m = parse_eds_number(v->value);
            if (m.ok && (m.value == 0 || m.value == 1)) e.pdo_mapping = m.value == 1;
            else report(v->line, where + " PDOMapping is neither 0 nor 1");
        }
        e.obj_flags = object.obj_flags;
        if (const IniEntry *v = s.find("ObjFlags")) {
            const EdsNumber f = parse_eds_number(v->value);
            if (f.ok) e.obj_flags = uint32_t(f.value);
            else report(v->line, where + " ObjFlags is not a number");
        }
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
    };

    for (uint16_t index : objects_) {
        const auto it = sections.find({index, -1});
        if (it == sections.end()) {
            report(0, "object 0x" + hex4(index) + " is listed but has no section");
            continue;
        }
        const IniSection &s = *it->second;
        ObjectEntry object;
        object.name = s.find("ParameterName") ? s.find("ParameterName")->value : std::string();
        const IniEntry *ot = s.find("ObjectType");
        const EdsNumber type = ot ? parse_eds_number(ot->value) : EdsNumber();
        object.object_type = type.ok ? uint8_t(type.value) : kObjectVar;
        if (const IniEntry *f = s.find("ObjFlags")) object.obj_flags = uint32_t(parse_eds_number(f->value).value);
        if (const IniEntry *c = s.find("CompactSubObj")) {
            const EdsNumber n = parse_eds_number(c->value);
            if (n.ok && n.value != 0) report(c->line, "[" + s.name() + "] CompactSubObj is not supported");
        }
        if (object.object_type == kObjectVar || object.object_type == 0x2 /* DOMAIN */) {
            read_entry(s, index, 0, object);
            continue;
        }
        if (object.object_type != kObjectArray && object.object_type != kObjectRecord) {
            report(s.line(), "[" + s.name() + "] has an ObjectType that is not VAR, ARRAY or RECORD");
            continue;
        }
        int found = 0;
        for (auto sub = sections.lower_bound({index, 0});
             sub != sections.end() && sub->first.first == index; ++sub) {
            if (sub->first.second > 0xFF) {
                report(sub->second->line(), "[" + sub->second->name() + "] has a subindex above 0xFF");
                continue;
            }
            read_entry(*sub->second, index, uint8_t(sub->first.second), object);
            ++found;
        }
        const IniEntry *sn = s.find("SubNumber");
        const EdsNumber subs = sn ? parse_eds_number(sn->value) : EdsNumber();
        if (!subs.ok || subs.value != found)
            report(s.line(), "[" + s.name() + "] SubNumber does not match its " + std::to_string(found) +
                                 " sub-sections");
    }
    for (const auto &kv : sections) {
        if (!std::binary_search(objects_.begin(), objects_.end(), kv.first.first) && kv.first.second < 0)
            report(kv.second->line(), "[" + kv.second->name() + "] is in no object list");
    }
    std::sort(entries_.begin(), entries_.end(), [](const ObjectEntry &a, const ObjectEntry &b) {
        return a.index != b.index ? a.index < b.index : a.subindex < b.subindex;
    });
}

int Eds::find_position(uint16_t index, uint8_t subindex) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(index, subindex),
                                     [](const ObjectEntry &e, const std::pair<uint16_t, uint8_t> &k) {
                                         return e.index != k.first ? e.index < k.first : e.subindex < k.second;
                                     });
    if (it == entries_.end() || it->index != index || it->subindex != subindex) return -1;
    return int(it - entries_.begin());
}

const ObjectEntry *Eds::find(uint16_t index, uint8_t subindex) const {
    const int p = find_position(index, subindex);
    return p < 0 ? nullptr : &entries_[size_t(p)];
}

void Eds::read_pdos() {
    for (uint16_t index : objects_) {
        if (index >= 0x1400 && index <= 0x15FF) read_pdo(index, false);
        if (index >= 0x1800 && index <= 0x19FF) read_pdo(index, true);
    }
}

void Eds::read_pdo(uint16_t comm, bool transmit) {
    auto report = [this](int line, const std::string &m) { diagnostics_.push_back({line, m}); };
    const std::string name = std::string(transmit ? "TPDO" : "RPDO") + std::to_string(comm - (transmit ? 0x1800 : 0x1400) + 1);
    PdoDescription pdo;
    pdo.transmit = transmit;
    pdo.number = unsigned(comm - (transmit ? 0x1800 : 0x1400) + 1);
    const ObjectEntry *cob = find(comm, 1);
    if (!cob) {
        report(0, name + ": object 0x" + hex4(comm) + " has no sub 1 (COB-ID)");
        return;
    }
    pdo.cob_id = parse_eds_number(cob->default_text);
    if (!pdo.cob_id.ok) {
        report(cob->line, name + ": the COB-ID is not a number");
        return;
    }
    pdo.valid = (uint64_t(pdo.cob_id.value) & 0x80000000u) == 0;
    if (const ObjectEntry *tt = find(comm, 2)) pdo.transmission_type = uint8_t(parse_eds_number(tt->default_text).value);

    const uint16_t map = uint16_t(comm + 0x200);
    const ObjectEntry *count = find(map, 0);
    if (!count) {
        report(0, name + ": no mapping parameter 0x" + hex4(map));
        pdos_.push_back(pdo);
        return;
    }
    const EdsNumber n = parse_eds_number(count->default_text);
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
            break;
        }
        MappedField f;
        f.index = uint16_t(uint64_t(v.value) >> 16);
        f.subindex = uint8_t(uint64_t(v.value) >> 8);
        f.bits = uint8_t(v.value);
        f.bit_offset = uint16_t(pdo.total_bits);
        if (f.bits == 0) {
            report(m->line, name + ": mapped object " + std::to_string(i) + " has length 0");
            break;
        }
        if (f.index >= 0x1000) {
            f.entry = find_position(f.index, f.subindex);
            if (f.entry < 0) {
                report(m->line, name + ": maps 0x" + hex4(f.index) + " sub " + std::to_string(f.subindex) +
                                    ", which the file does not describe");
            } else {
                const ObjectEntry &e = entries_[size_t(f.entry)];
                const unsigned bits = data_type_bits(e.data_type);
                if (bits != 0 && bits != f.bits)
                    report(m->line, name + ": maps " + std::to_string(f.bits) + " bits of 0x" + hex4(f.index) +
                                        " sub " + std::to_string(f.subindex) + ", a " + data_type_name(e.data_type));
                if (!e.pdo_mapping)
                    report(m->line, name + ": maps 0x" + hex4(f.index) + " sub " + std::to_string(f.subindex) +
                                        ", which has PDOMapping=0");
            }
        }
        pdo.total_bits += f.bits;
        pdo.fields.push_back(f);
    }
    if (pdo.total_bits > 64) report(count->line, name + ": the mapping is longer than 64 bits");
    pdos_.push_back(pdo);
}

const PdoDescription *Eds::pdo_at(uint32_t identifier, uint8_t node_id, bool transmit) const {
    for (const PdoDescription &p : pdos_)
        if (p.transmit == transmit && p.valid && p.identifier(node_id) == (identifier & 0x7FFu)) return &p;
    return nullptr;
}

std::string Eds::product_name() const {
    const std::string *v = file_.value("DeviceInfo", "ProductName");
    return v ? *v : std::string();
}

std::vector<std::string> module_eds_candidates(const std::string &dir) {
    return {dir + "/" + kModuleEdsName, dir + "/../share/tesk-engineering/" + kModuleEdsName};
}

std::string find_module_eds(const std::string &dir) {
    for (const std::string &c : module_eds_candidates(dir))
        if (::access(c.c_str(), R_OK) == 0) return c;
    return "";
}

std::string default_module_eds_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    std::string exe(buffer, size_t(n));
    const size_t slash = exe.rfind('/');
    return find_module_eds(slash == std::string::npos ? "." : exe.substr(0, slash));
}

}  // namespace monitor
