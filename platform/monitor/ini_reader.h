// A small INI reader for CiA 306 electronic data sheets (EDS, DCF) as they are written
// in the field, which GKeyFile does not read: `;` comments, CR LF line ends, blank
// lines, keys and section names in any letter case, values such as `$NODEID+0x180`.
//
// The reader takes any bytes and never fails: every line it cannot use becomes a
// diagnostic with its line number, and the rest of the file is still read.
//
// Rules:
//  - a line is split at LF; CRs around a line count as blanks (CR LF files, stray CRs); a UTF-8 byte order mark at
//    the start of the file is skipped; spaces and tabs around a line are ignored;
//  - a line that starts with `;` or `#` is a comment, a blank line is ignored;
//  - `[name]` starts a section; text after the `]` (other than a comment) is reported;
//  - `key=value` belongs to the section above it; the line is split at the first `=`,
//    key and value are trimmed; the value is kept as written, comments included (a
//    ParameterName may hold a `;`), and parse_eds_number() skips a trailing comment;
//  - section names and keys compare without regard to ASCII letter case;
//  - a section that comes twice is merged into the first one; a key that comes twice in
//    a section keeps its first value; both are reported.
#ifndef TESK_PLATFORM_MONITOR_INI_READER_H
#define TESK_PLATFORM_MONITOR_INI_READER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace monitor {

// A line the reader (or a reader built on it) could not use.
struct Diagnostic {
    int line = 0;  // 1-based; 0 when the problem is not tied to a line
    std::string message;
};

struct IniEntry {
    std::string key;    // as written
    std::string value;  // trimmed, otherwise as written
    int line = 0;
};

class IniSection {
public:
    const std::string &name() const { return name_; }
    int line() const { return line_; }
    const std::vector<IniEntry> &entries() const { return entries_; }
    // The entry with this key, in any letter case; nullptr if there is none.
    const IniEntry *find(std::string_view key) const;

private:
    friend class IniFile;
    std::string name_;
    int line_ = 0;
    std::vector<IniEntry> entries_;
    std::unordered_map<std::string, size_t> by_key_;  // lower-case key -> position
};

class IniFile {
public:
    // Reads the text; never fails (see the rules above).
    static IniFile parse(std::string_view text);

    // The section with this name, in any letter case; nullptr if there is none.
    const IniSection *section(std::string_view name) const;
    // The value of key in section; nullptr if either is missing.
    const std::string *value(std::string_view section, std::string_view key) const;
    // Sections in the order of their first appearance.
    const std::vector<IniSection> &sections() const { return sections_; }
    const std::vector<Diagnostic> &diagnostics() const { return diagnostics_; }

private:
    // Where parse() is in the text.
    struct LineState {
        int line_number = 0;
        IniSection *current = nullptr;  // the section that key=value lines go to
        bool in_bad_section = false;    // keys after a section header that was not usable
    };
    void report(const LineState &state, const std::string &message);
    void read_section_header(std::string_view line, LineState *state);
    void read_key_value(std::string_view line, LineState *state);

    std::vector<IniSection> sections_;
    std::unordered_map<std::string, size_t> by_name_;  // lower-case name -> position
    std::vector<Diagnostic> diagnostics_;
};

// A number as CiA 306 writes it: decimal, hexadecimal with 0x, octal with a leading 0,
// with an optional sign, and optionally relative to the node-id: `$NODEID+0x180`,
// `0x180+$NODEID` or `$NODEID` alone (any letter case, blanks allowed around the `+`).
// A comment after the number (`0x10 ; note`) is skipped.
struct EdsNumber {
    bool ok = false;
    bool node_id_relative = false;
    // The number; values above INT64_MAX (UNSIGNED64) keep their bit pattern.
    int64_t value = 0;
    // The value for a node: value + node_id when it is relative, else value.
    int64_t resolve(uint8_t node_id) const { return node_id_relative ? value + node_id : value; }
};
EdsNumber parse_eds_number(std::string_view text);

// Lower-case ASCII copy.
std::string ascii_lower(std::string_view text);

}  // namespace monitor

#endif
