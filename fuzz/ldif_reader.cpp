// Reads arbitrary text as a directory snapshot. Whatever reads must write
// back (with the LDIF writer) to text that reads to the same records; a tree
// built from it must give the same hits with its indexes as by walking it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ldap/directory_tree.hpp"
#include "proto/ldap/ldif_reader.hpp"
#include "proto/ldap/ldif_writer.hpp"

namespace {

using namespace korvel::ldap;

// The reader drops blanks around raw values; the writer leaves a tab at
// either end unencoded, so such values cannot come back unchanged.
bool has_outer_tab(std::string_view value) {
    return !value.empty() && (value.front() == '\t' || value.back() == '\t');
}

void check_round_trip(const std::vector<LdifRecord>& records) {
    std::string written;
    for (const LdifRecord& record : records) {
        if (has_outer_tab(record.dn)) return;
        append_ldif_line(written, "dn", record.dn);
        for (const auto& [name, value] : record.attributes) {
            if (has_outer_tab(value)) return;
            append_ldif_line(written, name, value);
        }
        written += '\n';
    }
    if (parse_ldif(written) != records) {
        std::fprintf(stderr, "LDIF round trip mismatch:\n%s\n", written.c_str());
        std::abort();
    }
}

std::vector<const DirectoryEntry*> entries_of(const std::vector<SearchHit>& hits) {
    std::vector<const DirectoryEntry*> out;
    for (const SearchHit& hit : hits) out.push_back(hit.entry);
    return out;
}

void check_tree(std::string_view text) {
    std::shared_ptr<const DirectoryTree> tree;
    try {
        tree = DirectoryTree::from_ldif(text);
    } catch (const DirectoryTreeError&) {
        return;
    }
    static const char* const FILTERS[] = {
        "(objectClass=*)", "(cn=a*)", "(member=cn=a,dc=b)", "(&(uid=x)(mail=*))", "(|(cn=x)(objectClass=top))",
        "(cn:dn:=x)", "(memberOf=CN=A, DC=B)", "(!(mail=))", "(sn>=m)", "(:caseIgnoreSubstringsMatch:=\\2aa\\2ab)",
    };
    const DirectoryEntry* bases[] = {&tree->root(), &tree->entries().back()};
    for (const DirectoryEntry* base : bases) {
        for (int scope = 0; scope <= 2; ++scope) {
            for (const char* filter : FILTERS) {
                const auto indexed = tree->search(*base, scope, filter, std::vector<std::string>{"cn", "*"});
                const auto walked = tree->search(*base, scope, filter, std::nullopt, {false, nullptr});
                if (entries_of(indexed) != entries_of(walked)) {
                    std::fprintf(stderr, "index and walk differ for %s\n", filter);
                    std::abort();
                }
            }
        }
    }
    for (const DirectoryEntry& entry : tree->entries()) {
        if (tree->find(entry.dn) != &entry) {
            std::fprintf(stderr, "entry not found by its own DN: %s\n", entry.dn.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<LdifRecord> records;
    try {
        records = parse_ldif(text);
    } catch (const LdifError&) {
        return 0;
    }
    check_round_trip(records);
    check_tree(text);
    return 0;
}
