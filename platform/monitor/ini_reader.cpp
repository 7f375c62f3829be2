#include "platform/monitor/ini_reader.h"

#include <limits>

#include "base/hex.h"

namespace monitor {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }  // a stray CR too

std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// An unsigned or signed literal, the whole text; false on anything else or overflow.
bool parse_literal(std::string_view s, int64_t *out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : s) {
        const int d = hex_digit_value(c);  // a digit of base 8, 10 or 16
        if (d < 0 || d >= int(base)) return false;
        if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / base) return false;
        v = v * base + uint64_t(d);
    }
    if (negative) {
        if (v > uint64_t(1) << 63) return false;
        *out = int64_t(0 - v);
    } else {
        *out = int64_t(v);
    }
    return true;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

EdsNumber parse_eds_number(std::string_view text) {
    EdsNumber n;
    const size_t comment = text.find(';');
    if (comment != std::string_view::npos) text = text.substr(0, comment);
    text = trim(text);
    if (text.empty()) return n;
    // Split at a '+' that separates $NODEID from the number (not the sign of "+5").
    std::string_view node_part, number_part = text;
    const size_t plus = text.find('+', 1);
    if (plus != std::string_view::npos) {
        const std::string_view left = trim(text.substr(0, plus));
        const std::string_view right = trim(text.substr(plus + 1));
        if (equals_lower(left, "$nodeid")) {
            node_part = left;
            number_part = right;
        } else if (equals_lower(right, "$nodeid")) {
            node_part = right;
            number_part = left;
        } else {
            return n;
        }
    } else if (equals_lower(text, "$nodeid")) {
        n.ok = true;
        n.node_id_relative = true;
        return n;
    }
    if (!parse_literal(number_part, &n.value)) return EdsNumber();
    n.ok = true;
    n.node_id_relative = !node_part.empty();
    return n;
}

const IniEntry *IniSection::find(std::string_view key) const {
    const auto it = by_key_.find(ascii_lower(key));
    return it == by_key_.end() ? nullptr : &entries_[it->second];
}

IniFile IniFile::parse(std::string_view text) {
    IniFile file;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    IniSection *current = nullptr;
    bool in_bad_section = false;  // keys after a section header that was not usable
    int line_number = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        const bool last = end == text.size();
        pos = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            if (last) break;
            continue;
        }
        auto report = [&](const std::string &message) {
            file.diagnostics_.push_back(Diagnostic{line_number, message});
        };
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                report("section header without ']'");
                current = nullptr;
                in_bad_section = true;
            } else {
                const std::string_view name = trim(line.substr(1, close - 1));
                const std::string_view rest = trim(line.substr(close + 1));
                if (!rest.empty() && rest[0] != ';' && rest[0] != '#')
                    report("text after the section header ignored");
                if (name.empty()) {
                    report("section without a name");
                    current = nullptr;
                    in_bad_section = true;
                } else {
                    in_bad_section = false;
                    const std::string lower = ascii_lower(name);
                    const auto it = file.by_name_.find(lower);
                    if (it != file.by_name_.end()) {
                        report("section [" + std::string(name) + "] appears again; merged with the first");
                        current = &file.sections_[it->second];
                    } else {
                        file.by_name_.emplace(lower, file.sections_.size());
                        file.sections_.emplace_back();
                        current = &file.sections_.back();
                        current->name_ = std::string(name);
                        current->line_ = line_number;
                    }
                }
            }
        } else {
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) {
                report("line is neither [section] nor key=value");
            } else {
                const std::string_view key = trim(line.substr(0, eq));
                const std::string_view value = trim(line.substr(eq + 1));
                if (key.empty()) {
                    report("key=value without a key");
                } else if (current == nullptr) {
                    if (!in_bad_section) report("key " + std::string(key) + " outside any section");
                } else {
                    const std::string lower = ascii_lower(key);
                    if (current->by_key_.count(lower)) {
                        report("key " + std::string(key) + " appears again in [" + current->name_ +
                               "]; the first value is kept");
                    } else {
                        current->by_key_.emplace(lower, current->entries_.size());
                        current->entries_.push_back(
                            IniEntry{std::string(key), std::string(value), line_number});
                    }
                }
            }
        }
        if (last) break;
    }
    return file;
}

const IniSection *IniFile::section(std::string_view name) const {
    const auto it = by_name_.find(ascii_lower(name));
    return it == by_name_.end() ? nullptr : &sections_[it->second];
}

const std::string *IniFile::value(std::string_view section_name, std::string_view key) const {
    const IniSection *s = section(section_name);
    if (!s) return nullptr;
    const IniEntry *e = s->find(key);
    return e ? &e->value : nullptr;
}

}  // namespace monitor
