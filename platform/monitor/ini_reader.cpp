/*
 * Reads INI text into sections of keys and values, and turns single values into numbers.
 * IniFile::parse() cuts the text into lines and passes them to read_section_header() or
 * read_key_value(); LineState carries the line number and the current section from one to the
 * next. Trouble in a line is recorded as a diagnostic and reading goes on. Names are stored as
 * written but looked up in lower case. Values stay text until a caller gives one to
 * parse_eds_number().
 */
#include "platform/monitor/ini_reader.h"

#include <limits>

#include "base/hex.h"

namespace monitor {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }  // a stray CR too

// Returns a view into the same characters, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Folds the case of the first argument only; the second must already be lower case.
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
    // A bare "0x" is too short for this branch; it falls to base 8 and fails there at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        // A leading zero means octal: "010" is 8 and "08" fails. A single "0" stays decimal.
        base = 8;
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : s) {
        const int d = hex_digit_value(c);  // a digit of base 8, 10 or 16
        if (d < 0 || d >= int(base)) return false;
        // Tested before multiplying, since the unsigned product would wrap silently.
        if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / base) return false;
        v = v * base + uint64_t(d);
    }
    if (negative) {
        // Allows -2^63, whose magnitude does not fit a positive int64_t; hence the negation in
        // unsigned arithmetic. Without a sign the full 64 bits are accepted and kept as a pattern:
        // 0xFFFFFFFFFFFFFFFF comes out as -1.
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

// Accepts a number, $NODEID, or the two joined by '+' in either order: "$NODEID+0x180" gives 384
// with node_id_relative set. ok becomes true only once the whole text has been understood, so
// callers must check it before using the value.
EdsNumber parse_eds_number(std::string_view text) {
    EdsNumber n;
    const size_t comment = text.find(';');
    if (comment != std::string_view::npos) text = text.substr(0, comment);
    text = trim(text);
    if (text.empty()) return n;
    // Split at a '+' that separates $NODEID from the number (not the sign of "+5").
    std::string_view node_part, number_part = text;
    // Searching from the second character leaves the sign of "+5" to parse_literal().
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

// Null if the key is missing; otherwise a pointer to an entry that the section owns.
const IniEntry *IniSection::find(std::string_view key) const {
    const auto it = by_key_.find(ascii_lower(key));
    return it == by_key_.end() ? nullptr : &entries_[it->second];
}

IniFile IniFile::parse(std::string_view text) {
    IniFile file;
    // A UTF-8 byte order mark would otherwise stick to the first line and hide its '['.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    LineState state;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        const bool last = end == text.size();
        pos = end + 1;
        // Counted before blank and comment lines are skipped, so diagnostics name the line in the
        // file.
        ++state.line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        // Comments are recognised at the start of a line only. In "a=5 ; x" the value is "5 ; x",
        // and parse_eds_number() cuts it at the ';'.
        if (!line.empty() && line[0] != ';' && line[0] != '#') {
            if (line[0] == '[') file.read_section_header(line, &state);
            else file.read_key_value(line, &state);
        }
        if (last) break;
    }
    return file;
}

void IniFile::report(const LineState &state, const std::string &message) {
    diagnostics_.push_back(Diagnostic{state.line_number, message});
}

// "[name]": a new section, or the first one of that name again.
void IniFile::read_section_header(std::string_view line, LineState *state) {
    const size_t close = line.find(']');
    if (close == std::string_view::npos) {
        report(*state, "section header without ']'");
        // The keys that follow must not land in the previous section. in_bad_section keeps
        // read_key_value() from reporting each of them, as the header has been reported already.
        state->current = nullptr;
        state->in_bad_section = true;
        return;
    }
    const std::string_view name = trim(line.substr(1, close - 1));
    const std::string_view rest = trim(line.substr(close + 1));
    if (!rest.empty() && rest[0] != ';' && rest[0] != '#') report(*state, "text after the section header ignored");
    if (name.empty()) {
        report(*state, "section without a name");
        state->current = nullptr;
        state->in_bad_section = true;
        return;
    }
    state->in_bad_section = false;
    const std::string lower = ascii_lower(name);
    const auto it = by_name_.find(lower);
    if (it != by_name_.end()) {
        report(*state, "section [" + std::string(name) + "] appears again; merged with the first");
        state->current = &sections_[it->second];
        return;
    }
    // Stores an index, not a pointer, so the entry holds when sections_ grows. The size is the new
    // section's index only before emplace_back().
    by_name_.emplace(lower, sections_.size());
    sections_.emplace_back();
    state->current = &sections_.back();
    state->current->name_ = std::string(name);
    state->current->line_ = state->line_number;
}

// "key=value" into the current section.
void IniFile::read_key_value(std::string_view line, LineState *state) {
    // The first '=' splits the line, so a value may itself contain '='. It may also be empty,
    // unlike the key.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return report(*state, "line is neither [section] nor key=value");
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty()) return report(*state, "key=value without a key");
    IniSection *section = state->current;
    if (section == nullptr) {
        if (!state->in_bad_section) report(*state, "key " + std::string(key) + " outside any section");
        return;
    }
    const std::string lower = ascii_lower(key);
    // The test comes before both insertions, which keeps by_key_ and entries_ in step: the map
    // holds each entry's position.
    if (section->by_key_.count(lower)) {
        report(*state, "key " + std::string(key) + " appears again in [" + section->name_ + "]; the first value is kept");
        return;
    }
    section->by_key_.emplace(lower, section->entries_.size());
    section->entries_.push_back(IniEntry{std::string(key), std::string(value), state->line_number});
}

const IniSection *IniFile::section(std::string_view name) const {
    const auto it = by_name_.find(ascii_lower(name));
    return it == by_name_.end() ? nullptr : &sections_[it->second];
}

// Null means that the section or the key is missing; a key with nothing after '=' gives a pointer
// to an empty string instead.
const std::string *IniFile::value(std::string_view section_name, std::string_view key) const {
    const IniSection *s = section(section_name);
    if (!s) return nullptr;
    const IniEntry *e = s->find(key);
    return e ? &e->value : nullptr;
}

}  // namespace monitor
