#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ldap/directory_tree_error.hpp"
#include "proto/ldap/dn.hpp"
#include "proto/ldap/filter.hpp"
#include "proto/ldap/ldif_error.hpp"

namespace korvel::ldap {

/// One attribute of an entry: its name as first spelled in the LDIF and its
/// values in line order.
struct DirectoryAttribute {
    std::string name;
    std::vector<std::string> values;
};

/// One entry of the tree: its DN as written and its attributes in the order
/// of their first line. Lines of one attribute spelled with different letter
/// case are one attribute.
struct DirectoryEntry {
    std::string dn;
    std::vector<DirectoryAttribute> attributes;
};

/// An entry a search gave, with the attributes the request asked for, in
/// the entry's order.
struct SearchHit {
    const DirectoryEntry* entry = nullptr;
    std::vector<const DirectoryAttribute*> attributes;
};

/// What a search did, for tests and benchmarks.
struct SearchStats {
    /// Entries the filter was evaluated on.
    std::size_t examined = 0;
    /// Whether an index chose the candidates instead of a walk over the scope.
    bool used_index = false;
};

struct SearchOptions {
    /// Off: every entry in scope is evaluated (the plain walk indexes replace).
    bool use_indexes = true;
    SearchStats* stats = nullptr;
};

/// An in-memory directory read once from a snapshot's LDIF and then only
/// searched; safe to share between searches (nothing changes after
/// construction).
///
/// The first entry is the root; each following entry sits under the entry
/// whose DN is its own without the first RDN, which must come before it.
/// Values are compared with the matching rules that the snapshot's
/// subschema entry declares (the "attributeTypes" of an entry of object
/// class subschema) over built-in defaults: caseIgnoreMatch, with
/// insignificant blanks removed, for ordinary attributes; distinguishedNameMatch
/// for member, memberOf, distinguishedName and aliasedObjectName;
/// objectIdentifierMatch, names without regard to case, for objectClass.
/// Attribute names are compared without regard to case, and the names a type
/// declares (cn and commonName, sn and surname, givenName and gn) are one
/// attribute. Letter case is folded for ASCII letters only.
///
/// Equality on uid, mail, cn, sAMAccountName, userPrincipalName, objectClass,
/// member and memberOf, substrings on the first five, and DN lookups, are
/// answered from indexes.
class DirectoryTree {
public:
    /// Reads `text` (see parse_ldif) and builds the tree. Throws LdifError
    /// for unreadable text and DirectoryTreeError for a tree that cannot be
    /// built; nothing partial is ever returned.
    static std::shared_ptr<const DirectoryTree> from_ldif(std::string_view text);

    ~DirectoryTree();
    DirectoryTree(const DirectoryTree&) = delete;
    DirectoryTree& operator=(const DirectoryTree&) = delete;

    const DirectoryEntry& root() const;
    /// Every entry in snapshot order.
    const std::vector<DirectoryEntry>& entries() const;

    /// The entry named `dn` (distinguishedNameMatch), or null.
    const DirectoryEntry* find(const Dn& dn) const;
    /// The same for DN text; null too for text that is not a DN.
    const DirectoryEntry* find(std::string_view dn) const;
    /// As find, but a missing entry throws DirectoryTreeError.
    const DirectoryEntry& lookup(const Dn& dn) const;

    /// The entries under `base` within `scope` (0 the base alone, 1 its
    /// children, 2 the base and everything below it) that match `filter`,
    /// in snapshot order. `attributes` narrows what each hit carries as a
    /// search request's list does: absent or empty for all, "*" all user
    /// attributes, "+" the operational ones (none here), "1.1" none; names
    /// without regard to case, declared aliases included. Throws
    /// DirectoryTreeError for an unknown scope, a base that is not an entry
    /// of this tree, or an extensible match with a matching rule it does not
    /// know.
    std::vector<SearchHit> search(const DirectoryEntry& base, int scope, const Filter& filter,
                                  const std::optional<std::vector<std::string>>& attributes = std::nullopt,
                                  SearchOptions options = {}) const;
    /// The same with RFC 4515 filter text; text that does not parse throws
    /// DirectoryTreeError.
    std::vector<SearchHit> search(const DirectoryEntry& base, int scope, std::string_view filter,
                                  const std::optional<std::vector<std::string>>& attributes = std::nullopt,
                                  SearchOptions options = {}) const;

private:
    struct Impl;
    explicit DirectoryTree(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::ldap
