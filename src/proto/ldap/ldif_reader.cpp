/*
 * Turns LDIF text into records in one forward pass. parse_ldif cuts the text at line feeds, counts
 * lines from 1 and uses in_record to decide whether a line opens a record or adds to the last one.
 * read_line splits each non-empty line into name and value, decoding base64 where the line asks
 * for it. Faults are thrown as LdifError, so records gathered up to that point are dropped and the
 * caller gets everything or nothing.
 */
#include "proto/ldap/ldif_reader.hpp"

#include <optional>

#include "text/base64.hpp"

namespace korvel::ldap {
namespace {

// Line feed is not listed because parse_ldif has already cut the text there.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ';' ||
           c == '.';
}

// An attribute description: a descriptor or numeric OID with ";options".
bool is_valid_name(std::string_view name) {
    if (name.empty() || name.front() == '-' || name.front() == ';' || name.front() == '.') return false;
    for (const char c : name) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

bool equals_ignore_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        char a = left[i];
        char b = right[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

struct Line {
    std::string name;
    std::string value;
};

// One "name: value" or "name:: base64" line.
Line read_line(std::string_view line, std::size_t number) {
    // Reading front() needs a non-empty line; parse_ldif skips empty ones before it calls this.
    if (line.front() == ' ') throw LdifError(number, "continuation lines are not supported");
    if (line.front() == '#') throw LdifError(number, "comments are not supported");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw LdifError(number, "expected \"name: value\"");
    const std::string_view name = line.substr(0, colon);
    if (!is_valid_name(name)) throw LdifError(number, "invalid attribute name");
    std::string_view rest = line.substr(colon + 1);
    // Looked at before trimming, so "name:<x" is refused while "name: <x" is a plain value.
    if (!rest.empty() && rest.front() == '<') throw LdifError(number, "URL values are not supported");
    if (!rest.empty() && rest.front() == ':') {
        // For "cn:: YWI=" the rest is ": YWI=", which trims to "YWI=" and decodes to "ab". Only
        // the encoded text is trimmed, so spaces inside the decoded value survive.
        std::optional<std::string> decoded = base64_decode(trim(rest.substr(1)));
        if (!decoded) throw LdifError(number, "invalid base64 value");
        return {std::string(name), std::move(*decoded)};
    }
    return {std::string(name), std::string(trim(rest))};
}

}  // namespace

std::vector<LdifRecord> parse_ldif(std::string_view text) {
    std::vector<LdifRecord> records;
    bool in_record = false;
    std::size_t number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++number;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Without a final line feed this becomes text.size() + 1, which still ends the loop.
        pos = end + 1;
        // Dropping the CR first lets an empty CRLF line count as a separator. A line holding only
        // spaces does not: read_line refuses it as a continuation.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (line.empty()) {
            in_record = false;
            continue;
        }
        Line read = read_line(line, number);
        const bool is_dn = equals_ignore_case(read.name, "dn");
        if (!in_record) {
            if (!is_dn) throw LdifError(number, "an entry must begin with its \"dn:\" line");
            records.push_back({std::move(read.value), {}});
            in_record = true;
            continue;
        }
        if (is_dn) throw LdifError(number, "a second \"dn:\" line in one entry");
        // back() is valid here because in_record is true only after a push_back.
        records.back().attributes.emplace_back(std::move(read.name), std::move(read.value));
    }
    return records;
}

}  // namespace korvel::ldap
