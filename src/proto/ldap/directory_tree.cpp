/*
 * Holds an LDAP directory in memory, built once from LDIF and then searched. Building first reads
 * the schema declarations, which fix how each attribute type compares, then adds the entries
 * parent first and fills the indexes with prepared value keys. A search compiles its filter into
 * nodes with resolved type ids and prepared assertions, asks plan for a candidate list, and tests
 * each candidate in scope with matches. Entries, parents, children and type ids sit in parallel
 * vectors under one entry number, and the index lists, the scope walk and the result order rely on
 * those numbers ascending.
 */
#include "proto/ldap/directory_tree.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "proto/ldap/ldif_reader.hpp"

namespace korvel::ldap {
namespace {

// Stands for an unknown type, for the root's missing parent, and, in a filter node without a type,
// for any attribute.
constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

/// How the values of one attribute type compare.
enum class Rule {
    CaseIgnore,  ///< caseIgnoreMatch: blanks trimmed and collapsed, ASCII case folded
    CaseExact,   ///< caseExactMatch: blanks trimmed and collapsed
    Dn,          ///< distinguishedNameMatch: parsed and normalised DNs
    Oid,         ///< objectIdentifierMatch: names without regard to case
};

// Only ASCII letters change, whatever the locale, so the octets of multi-octet UTF-8 characters
// pass through untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Blanks at both ends removed and inner runs of blanks made one space
// (the insignificant-space handling of the string matching rules).
void prepare_into(std::string& out, std::string_view value, bool fold_case, bool trim) {
    out.clear();
    // A run of blanks is written only when the next other character arrives, which is how trailing
    // blanks vanish. "  Foo   Bar " becomes "foo bar" when folded and trimmed, but " foo bar "
    // when only folded.
    bool pending_space = false;
    for (const char c : value) {
        if (is_space(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space && (!out.empty() || !trim)) out += ' ';
        pending_space = false;
        out += fold_case ? lower(c) : c;
    }
    if (pending_space && !trim) out += ' ';
}

std::string prepare(std::string_view value, bool fold_case) {
    std::string out;
    prepare_into(out, value, fold_case, true);
    return out;
}

// Entry DNs in by_dn, DN values in the indexes and DN assertions are all keyed through here, so a
// change to this form applies to them together.
std::string dn_key(const Dn& dn) { return dn.normalized().to_string(); }

/// The form of a value that equality compares.
std::string value_key(Rule rule, std::string_view value) {
    // Both the stored value and the assertion must be turned into keys under the same rule; keys
    // made under different rules are not comparable.
    switch (rule) {
        case Rule::CaseIgnore:
            return prepare(value, true);
        case Rule::CaseExact:
            return prepare(value, false);
        // Only the ends are trimmed here; blanks inside the text stay as they are, unlike in the
        // two string rules.
        case Rule::Oid: {
            std::string_view text = value;
            while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
            while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
            return lower_ascii(text);
        }
        case Rule::Dn:
            // The key of a parsed DN does not depend on how the value was spelled beyond what
            // normalisation keeps.
            if (const std::optional<Dn> dn = try_parse_dn(value)) return dn_key(*dn);
            // a value that is not a DN still equals itself
            return prepare(value, true);
    }
    // No enumerator gets here, since each case above returns.
    return std::string(value);
}

// The object identifier rule counts as a string rule here, so it too can be tried on the values in
// an entry's DN.
bool is_string_rule(Rule rule) { return rule != Rule::Dn; }

/// Extensible-match rules by name or OID (lower case).
struct KnownRule {
    std::string_view oid;
    std::string_view name;
    Rule rule;
    // Set when the assertion is a pattern with "*" between its pieces instead of a whole value.
    bool substrings;
};
// Names must be written in lower case, as find_rule lowers only the text it is given. The array
// size must equal the number of rows: a spare row would hold empty strings and match an empty rule
// name.
constexpr std::array<KnownRule, 9> KNOWN_RULES{{
    {"2.5.13.0", "objectidentifiermatch", Rule::Oid, false},
    {"2.5.13.1", "distinguishednamematch", Rule::Dn, false},
    {"2.5.13.2", "caseignorematch", Rule::CaseIgnore, false},
    {"2.5.13.4", "caseignoresubstringsmatch", Rule::CaseIgnore, true},
    {"2.5.13.5", "caseexactmatch", Rule::CaseExact, false},
    {"2.5.13.7", "caseexactsubstringsmatch", Rule::CaseExact, true},
    {"1.3.6.1.4.1.1466.109.114.1", "caseexactia5match", Rule::CaseExact, false},
    {"1.3.6.1.4.1.1466.109.114.2", "caseignoreia5match", Rule::CaseIgnore, false},
    {"1.3.6.1.4.1.1466.109.114.3", "caseignoreia5substringsmatch", Rule::CaseIgnore, true},
}};

// The pointer refers to the constant table, so it stays valid; null makes compile reject the
// filter.
const KnownRule* find_rule(std::string_view text) {
    const std::string key = lower_ascii(text);
    for (const KnownRule& known : KNOWN_RULES) {
        if (key == known.oid || key == known.name) return &known;
    }
    return nullptr;
}

// Takes rule names only, not their OIDs. For a name it does not list, the type keeps the rule it
// already has, or CaseIgnore when it is new.
std::optional<Rule> equality_rule_named(std::string_view name) {
    const std::string key = lower_ascii(name);
    if (key == "distinguishednamematch") return Rule::Dn;
    if (key == "objectidentifiermatch") return Rule::Oid;
    if (key == "caseexactmatch" || key == "caseexactia5match" || key == "octetstringmatch") return Rule::CaseExact;
    if (key == "caseignorematch" || key == "caseignoreia5match") return Rule::CaseIgnore;
    return std::nullopt;
}

/// The names, equality rule and superior type of one "attributeTypes" value.
struct TypeDefinition {
    std::string oid;
    std::vector<std::string> names;
    // The rule name as the schema spells it; declare maps it to a Rule.
    std::optional<std::string> equality;
    std::optional<std::string> superior;
};

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_space(c)) {
            ++i;
        } else if (c == '(' || c == ')') {
            tokens.emplace_back(1, c);
            ++i;
        } else if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            // An unclosed quote takes the rest of the text, and the loop then ends because i moves
            // past the size.
            const std::size_t stop = end == std::string_view::npos ? text.size() : end;
            std::string quoted(1, '\'');
            quoted.append(text.substr(i + 1, stop - i - 1));
            tokens.push_back(std::move(quoted));
            i = stop + 1;
        } else {
            std::size_t end = i;
            while (end < text.size() && !is_space(text[end]) && text[end] != '(' && text[end] != ')' &&
                   text[end] != '\'') {
                ++end;
            }
            tokens.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    return tokens;
}

std::optional<TypeDefinition> parse_type_definition(std::string_view text) {
    const std::vector<std::string> tokens = tokenize(text);
    if (tokens.size() < 2 || tokens.front() != "(") return std::nullopt;
    TypeDefinition definition;
    definition.oid = tokens[1];
    // Unlisted keywords are skipped. Their quoted arguments cannot pass for a keyword, because the
    // token still begins with a quote.
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        const bool has_next = i + 1 < tokens.size();
        if (token == "NAME" && has_next) {
            if (tokens[i + 1] == "(") {
                // Stops on the closing parenthesis, which the outer loop's increment then steps
                // over.
                for (i += 2; i < tokens.size() && tokens[i] != ")"; ++i) {
                    if (tokens[i].front() == '\'') definition.names.push_back(tokens[i].substr(1));
                }
            } else if (tokens[i + 1].front() == '\'') {
                definition.names.push_back(tokens[++i].substr(1));
            }
        } else if (token == "EQUALITY" && has_next) {
            // Advancing i consumes the argument, so it is not examined again as a keyword.
            definition.equality = tokens[++i];
        } else if (token == "SUP" && has_next) {
            definition.superior = tokens[++i];
        }
    }
    return definition;
}

/// The attribute types the tree knows: lower-case names (aliases included)
/// to one id each, and each id's equality rule.
class TypeRegistry {
public:
    // Makes the DN and OID comparisons available without any subschema entry. These rules count as
    // explicit, so inheritance from a superior leaves them alone, but a declared EQUALITY rule
    // that is recognised replaces them.
    TypeRegistry() {
        add({"cn", "commonName", "2.5.4.3"}, Rule::CaseIgnore);
        add({"sn", "surname", "2.5.4.4"}, Rule::CaseIgnore);
        add({"givenName", "gn", "2.5.4.42"}, Rule::CaseIgnore);
        add({"objectClass", "2.5.4.0"}, Rule::Oid);
        add({"aliasedObjectName", "2.5.4.1"}, Rule::Dn);
        add({"distinguishedName", "2.5.4.49"}, Rule::Dn);
        add({"member", "1.2.840.113556.1.5.4"}, Rule::Dn);
        add({"memberOf", "1.2.840.113556.1.2.102"}, Rule::Dn);
    }

    /// Adds the types an "attributeTypes" list declares; a type sharing a
    /// name with a known one joins it.
    void declare(const std::vector<std::string>& definitions) {
        std::vector<TypeDefinition> parsed;
        for (const std::string& text : definitions) {
            if (std::optional<TypeDefinition> definition = parse_type_definition(text)) {
                parsed.push_back(std::move(*definition));
            }
        }
        // All definitions are registered before any superior is looked up, so a type may name a
        // superior that is declared further down.
        for (const TypeDefinition& definition : parsed) {
            std::vector<std::string> names = definition.names;
            if (!definition.oid.empty()) names.push_back(definition.oid);
            if (names.empty()) continue;
            std::optional<Rule> rule;
            if (definition.equality) rule = equality_rule_named(*definition.equality);
            add(names, rule);
        }
        // a type without its own equality rule takes its superior's
        for (const TypeDefinition& definition : parsed) {
            if (definition.equality || !definition.superior || definition.names.empty()) continue;
            const std::uint32_t id = find(definition.names.front());
            const std::uint32_t superior = find(*definition.superior);
            // Without the explicit_rule_ test, a built-in type redeclared with just a superior,
            // such as "cn" under "name", would give up its own rule.
            if (id != NONE && superior != NONE && superior != id && !explicit_rule_[id]) {
                rules_[id] = rules_[superior];
            }
        }
    }

    /// The id of `name` (any letter case), or NONE.
    std::uint32_t find(std::string_view name) const {
        const auto found = ids_.find(lower_ascii(name));
        return found == ids_.end() ? NONE : found->second;
    }

    /// The id of `name`, registering an unknown name as a caseIgnoreMatch type.
    std::uint32_t find_or_add(std::string_view name) {
        // Building registers each attribute name it meets through this call, so a filter name that
        // find does not know cannot be held by an entry.
        const std::uint32_t id = find(name);
        return id != NONE ? id : add({std::string(name)}, std::nullopt);
    }

    Rule rule(std::uint32_t id) const { return rules_[id]; }

private:
    // The first name already known decides the id, and the remaining names join it as aliases. If
    // "mail" is known, adding "mail" and "rfc822Mailbox" makes both lead to the same id.
    std::uint32_t add(const std::vector<std::string>& names, std::optional<Rule> rule) {
        std::uint32_t id = NONE;
        for (const std::string& name : names) {
            id = find(name);
            if (id != NONE) break;
        }
        if (id == NONE) {
            // The id is the position in rules_ and explicit_rule_, so the two must grow together.
            id = static_cast<std::uint32_t>(rules_.size());
            rules_.push_back(Rule::CaseIgnore);
            explicit_rule_.push_back(false);
        }
        if (rule) {
            rules_[id] = *rule;
            explicit_rule_[id] = true;
        }
        // emplace leaves an existing name on its old id, so a definition cannot take over an alias
        // that belongs to another type.
        for (const std::string& name : names) ids_.emplace(lower_ascii(name), id);
        return id;
    }

    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<Rule> rules_;
    // Whether the rule was stated for the type itself, as opposed to defaulted or inherited.
    std::vector<bool> explicit_rule_;
};

/// Attributes whose equality is answered from an index.
constexpr std::array<std::string_view, 8> INDEXED_TYPES{
    "uid", "mail", "cn", "sAMAccountName", "userPrincipalName", "objectClass", "member", "memberOf"};

using Postings = std::vector<std::uint32_t>;

// An empty list means that no entry can match, while a null list from plan means that the indexes
// cannot tell. The static object gives nodes and plans an address that outlives them.
const Postings& empty_postings() {
    static const Postings empty;
    return empty;
}

// Binary search needs the ascending order that add_entry maintains.
bool contains_sorted(const Postings& postings, std::uint32_t index) {
    return std::binary_search(postings.begin(), postings.end(), index);
}

}  // namespace

struct DirectoryTree::Impl {
    // Must not grow or move after building: search hits point into it and index_of works from
    // element addresses.
    std::vector<DirectoryEntry> entries;
    /// Per entry: its parent (NONE for the root), its children, the type id
    /// of each of its attributes.
    std::vector<std::uint32_t> parents;
    std::vector<std::vector<std::uint32_t>> children;
    // Runs parallel to the attributes of each entry, so position i names the type of attribute i.
    std::vector<std::vector<std::uint32_t>> attribute_types;
    // Keyed by dn_key, so looking up a DN ignores the differences in spelling that normalisation
    // removes.
    std::unordered_map<std::string, std::uint32_t> by_dn;
    TypeRegistry types;
    /// Type id to (value key to the entries holding it, ascending).
    std::unordered_map<std::uint32_t, std::unordered_map<std::string, Postings>> indexes;
    /// The keys of each caseIgnoreMatch index side by side, so that a
    /// substrings filter reads them in one pass instead of visiting every entry.
    struct KeyColumn {
        // The keys are joined without separators. With "ann" and "bob" the text is "annbob" and
        // ends holds 3 and 6, so each key starts where the one before it ended.
        std::string keys;
        std::vector<std::size_t> ends;
        // Points at the lists inside indexes. Map elements keep their addresses when other keys
        // are added, but erasing a key would leave a dangling pointer.
        std::vector<const Postings*> postings;
    };
    std::unordered_map<std::uint32_t, KeyColumn> key_columns;

    // ---- building

    /// While building: the key of each DN value met so far (member and
    /// memberOf repeat the same DNs many times over).
    std::unordered_map<std::string, std::string> dn_value_keys;

    void build(std::vector<LdifRecord> records);
    void add_entry(LdifRecord record, bool is_root);
    const std::string& build_key(Rule rule, const std::string& value, std::string& scratch);

    // ---- filters

    struct Node;
    // The node may point into indexes, so it must not outlive this Impl.
    Node compile(const Filter& filter) const;
    bool matches(const Node& node, std::uint32_t index) const;
    // Returns ascending entry numbers that include every match in the whole tree, possibly with
    // others, or null when no index narrows the filter. The list may live in the arena, which the
    // caller must keep until it has finished reading.
    const Postings* plan(const Node& node, std::deque<Postings>& arena) const;
    bool in_scope(std::uint32_t index, std::uint32_t base, int scope) const;
    std::uint32_t index_of(const DirectoryEntry& entry) const;
    std::vector<const DirectoryAttribute*> select(std::uint32_t index, bool all,
                                                  const std::vector<std::uint32_t>& wanted) const;
};

// One filter with its attribute resolved to a type id and its assertion
// prepared once, so that testing an entry does no name look-ups.
struct DirectoryTree::Impl::Node {
    enum class Kind { And, Or, Not, Never, Indexed, Equal, Ordering, Substrings, Present, Extensible };
    // Starting from Never means that a branch of compile that returns early leaves a node matching
    // nothing.
    Kind kind = Kind::Never;
    std::vector<Node> children;
    std::uint32_t type = NONE;
    Rule rule = Rule::CaseIgnore;
    // The assertion as value_key prepares it, for the equality, ordering and non-substring
    // extensible tests.
    std::string key;
    bool greater = false;
    // Set for Indexed nodes only, where it is never null.
    const Postings* postings = nullptr;
    // substrings (also for an extensible match with a substrings rule)
    bool substrings = false;
    bool fold_case = true;
    std::optional<std::string> initial;
    std::vector<std::string> any;
    std::optional<std::string> final;
    bool dn_attributes = false;
};

namespace {

// Whether a value already prepared as its rule prepares values holds the pieces.
bool prepared_substrings_match(std::string_view rest, const std::optional<std::string>& initial,
                               const std::vector<std::string>& any, const std::optional<std::string>& final) {
    // Both ends are cut off before the middle is searched, so pieces cannot overlap. With initial
    // "ab" and final "ba", the value "aba" leaves just "a" after the first cut and is refused.
    if (initial) {
        if (rest.substr(0, initial->size()) != *initial) return false;
        rest.remove_prefix(initial->size());
    }
    if (final) {
        if (rest.size() < final->size() || rest.substr(rest.size() - final->size()) != *final) return false;
        rest.remove_suffix(final->size());
    }
    for (const std::string& piece : any) {
        // Taking the leftmost place for each piece leaves the most text for the later ones, so no
        // backtracking is needed. In "banana", a first "an" leaves "ana", where a second "an" is
        // still found.
        const std::size_t at = rest.find(piece);
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + piece.size());
    }
    return true;
}

bool substrings_match(std::string_view value, const std::optional<std::string>& initial,
                      const std::vector<std::string>& any, const std::optional<std::string>& final, bool fold_case) {
    // The buffer is kept per thread so that a scan over many values does not allocate for each
    // one; its content lasts only until the next call.
    thread_local std::string prepared;
    prepare_into(prepared, value, fold_case, true);
    return prepared_substrings_match(prepared, initial, any, final);
}

// Blanks at the ends of a piece are kept as one space because they may fall inside the value: the
// initial piece "John " matches "John Smith" but not "Johnson".
std::string prepare_piece(std::string_view piece, bool fold_case) {
    std::string out;
    prepare_into(out, piece, fold_case, false);
    return out;
}

// Gives -1 for a character that is not a hexadecimal digit, which callers must test before using
// the result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A substring assertion as an extensible match's value: pieces between "*",
// with "\2A" and "\5C" (any "\XX") standing for the octet.
std::optional<std::vector<std::string>> split_substring_assertion(std::string_view text) {
    // Starts with one piece so that text before the first "*" has a place. "jo*n\2A" gives "jo"
    // and "n*", as an escaped star is added to the piece and does not split it. A backslash
    // without two hexadecimal digits after it is kept literally.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '*') {
            pieces.emplace_back();
        } else if (c == '\\' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            pieces.back() += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            pieces.back() += c;
        }
    }
    // A single piece means there was no unescaped "*", so the text is not a substring pattern.
    if (pieces.size() < 2) return std::nullopt;
    return pieces;
}

}  // namespace

DirectoryTree::Impl::Node DirectoryTree::Impl::compile(const Filter& filter) const {
    Node node;
    // Fills the node for an equality test. An indexed type has its key looked up now, so that
    // testing an entry is a search for its number; other types compare keys value by value.
    const auto equality = [&](const std::string& attribute, const std::string& value) {
        node.type = types.find(attribute);
        if (node.type == NONE) return;  // no entry holds it
        node.rule = types.rule(node.type);
        node.key = value_key(node.rule, value);
        const auto index = indexes.find(node.type);
        if (index != indexes.end()) {
            const auto found = index->second.find(node.key);
            // A key missing from the index still yields an Indexed node, with the empty list, so
            // plan can use it to rule out every entry.
            node.postings = found == index->second.end() ? &empty_postings() : &found->second;
            node.kind = Node::Kind::Indexed;
        } else {
            node.kind = Node::Kind::Equal;
        }
    };
    std::visit(
        [&](const auto& choice) {
            using T = std::decay_t<decltype(choice)>;
            if constexpr (std::is_same_v<T, FilterAnd> || std::is_same_v<T, FilterOr>) {
                node.kind = std::is_same_v<T, FilterAnd> ? Node::Kind::And : Node::Kind::Or;
                node.children.reserve(choice.filters.size());
                for (const Filter& member : choice.filters) node.children.push_back(compile(member));
            } else if constexpr (std::is_same_v<T, FilterNot>) {
                node.kind = Node::Kind::Not;
                // The operand is compiled into the one child that matches later reads with
                // front().
                node.children.push_back(compile(choice.filter()));
            } else if constexpr (std::is_same_v<T, EqualityMatch> || std::is_same_v<T, ApproxMatch>) {
                equality(choice.attribute_desc, choice.assertion_value);
            } else if constexpr (std::is_same_v<T, GreaterOrEqual> || std::is_same_v<T, LessOrEqual>) {
                node.type = types.find(choice.attribute_desc);
                if (node.type == NONE) return;
                node.kind = Node::Kind::Ordering;
                node.rule = types.rule(node.type);
                node.key = value_key(node.rule, choice.assertion_value);
                node.greater = std::is_same_v<T, GreaterOrEqual>;
            } else if constexpr (std::is_same_v<T, Present>) {
                node.type = types.find(choice.attribute_desc);
                if (node.type != NONE) node.kind = Node::Kind::Present;
            } else if constexpr (std::is_same_v<T, Substrings>) {
                node.type = types.find(choice.type);
                if (node.type == NONE) return;
                node.kind = Node::Kind::Substrings;
                node.rule = types.rule(node.type);
                // Pieces must be folded exactly as the values are, or they would not be found;
                // everything except CaseExact folds.
                node.fold_case = node.rule != Rule::CaseExact;
                if (choice.initial) node.initial = prepare_piece(*choice.initial, node.fold_case);
                if (choice.final) node.final = prepare_piece(*choice.final, node.fold_case);
                for (const std::string& piece : choice.any) node.any.push_back(prepare_piece(piece, node.fold_case));
            } else if constexpr (std::is_same_v<T, ExtensibleMatch>) {
                const KnownRule* known = nullptr;
                if (choice.matching_rule) {
                    known = find_rule(*choice.matching_rule);
                    // This check comes before the type look-up, so an unknown rule is an error
                    // even when the attribute is unknown too.
                    if (!known) throw DirectoryTreeError("Unsupported matching rule: " + *choice.matching_rule);
                }
                if (choice.type) {
                    node.type = types.find(*choice.type);
                    if (node.type == NONE) return;  // no entry holds it, not even in its DN
                }
                // A rule named in the filter takes precedence over the attribute type's own rule.
                if (known) {
                    node.rule = known->rule;
                    node.substrings = known->substrings;
                } else if (node.type != NONE) {
                    node.rule = types.rule(node.type);
                } else {
                    return;  // neither a rule nor a type
                }
                node.kind = Node::Kind::Extensible;
                node.dn_attributes = choice.dn_attributes;
                node.fold_case = node.rule != Rule::CaseExact;
                if (node.substrings) {
                    std::optional<std::vector<std::string>> pieces = split_substring_assertion(choice.match_value);
                    if (!pieces) {
                        node.kind = Node::Kind::Never;  // not a substring assertion
                        return;
                    }
                    // Empty outer pieces put no condition on the value and are left absent: "*x*"
                    // splits into "", "x" and "", and only "x" remains, as a middle piece.
                    if (!pieces->front().empty()) node.initial = prepare_piece(pieces->front(), node.fold_case);
                    if (!pieces->back().empty()) node.final = prepare_piece(pieces->back(), node.fold_case);
                    for (std::size_t i = 1; i + 1 < pieces->size(); ++i) {
                        if (!(*pieces)[i].empty()) node.any.push_back(prepare_piece((*pieces)[i], node.fold_case));
                    }
                } else {
                    node.key = value_key(node.rule, choice.match_value);
                }
            }
        },
        filter.choice);
    return node;
}

bool DirectoryTree::Impl::matches(const Node& node, std::uint32_t index) const {
    // Runs a test over the entry's values and stops at the first success, so one matching value is
    // enough for a multi-valued attribute.
    const auto values_of = [&](std::uint32_t type, auto&& test) {
        const std::vector<std::uint32_t>& kinds = attribute_types[index];
        const std::vector<DirectoryAttribute>& attributes = entries[index].attributes;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            // One type id can occur at several positions, for instance when an entry uses both
            // "cn" and "commonName", so the loop does not stop at the first matching attribute.
            if (type != NONE && kinds[i] != type) continue;
            for (const std::string& value : attributes[i].values) {
                if (test(kinds[i], value)) return true;
            }
        }
        return false;
    };
    switch (node.kind) {
        // With no children, And holds for every entry and Or for none, which is what all_of and
        // any_of return on an empty range.
        case Node::Kind::And:
            return std::all_of(node.children.begin(), node.children.end(),
                               [&](const Node& child) { return matches(child, index); });
        case Node::Kind::Or:
            return std::any_of(node.children.begin(), node.children.end(),
                               [&](const Node& child) { return matches(child, index); });
        case Node::Kind::Not:
            return !matches(node.children.front(), index);
        case Node::Kind::Never:
            return false;
        case Node::Kind::Indexed:
            return contains_sorted(*node.postings, index);
        case Node::Kind::Equal:
            return values_of(node.type, [&](std::uint32_t, const std::string& value) {
                return value_key(node.rule, value) == node.key;
            });
        case Node::Kind::Ordering:
            return values_of(node.type, [&](std::uint32_t, const std::string& value) {
                // Ordering compares the prepared keys as strings, character by character.
                const std::string key = value_key(node.rule, value);
                return node.greater ? key >= node.key : key <= node.key;
            });
        case Node::Kind::Present: {
            const std::vector<std::uint32_t>& kinds = attribute_types[index];
            // Looking at the types is enough, because add_entry creates an attribute only together
            // with a value.
            return std::find(kinds.begin(), kinds.end(), node.type) != kinds.end();
        }
        case Node::Kind::Substrings:
            return values_of(node.type, [&](std::uint32_t, const std::string& value) {
                return substrings_match(value, node.initial, node.any, node.final, node.fold_case);
            });
        case Node::Kind::Extensible: {
            const auto test = [&](std::string_view value) {
                if (node.substrings) return substrings_match(value, node.initial, node.any, node.final, node.fold_case);
                return value_key(node.rule, value) == node.key;
            };
            // without a type, every attribute of the entry is tried
            if (values_of(node.type, [&](std::uint32_t, const std::string& value) { return test(value); })) {
                return true;
            }
            // Reached only when no attribute value matched. The values in a DN are plain strings,
            // so the DN rule is not tried on them.
            if (!node.dn_attributes || !is_string_rule(node.rule)) return false;
            // the values of the entry's own DN count as attribute values too
            const std::optional<Dn> dn = try_parse_dn(entries[index].dn);
            if (!dn) return false;
            for (const Rdn& rdn : dn->rdns) {
                for (const AttributeTypeAndValue& atv : rdn.attributes) {
                    // Resolving the name to an id lets an RDN written with an alias match a filter
                    // that uses another name of the same type.
                    if (node.type != NONE && types.find(atv.type) != node.type) continue;
                    if (test(atv.value)) return true;
                }
            }
            return false;
        }
    }
    return false;
}

const Postings* DirectoryTree::Impl::plan(const Node& node, std::deque<Postings>& arena) const {
    switch (node.kind) {
        case Node::Kind::Indexed:
            return node.postings;
        case Node::Kind::Never:
            return &empty_postings();
        case Node::Kind::And: {
            // Each child's list already covers every match of the And, so the shortest one is
            // enough. The search tests the complete filter on each candidate, which makes up for
            // the children left out here.
            const Postings* best = nullptr;
            for (const Node& child : node.children) {
                const Postings* candidates = plan(child, arena);
                if (candidates && (!best || candidates->size() < best->size())) best = candidates;
            }
            return best;
        }
        case Node::Kind::Or: {
            if (node.children.empty()) return &empty_postings();
            Postings merged;
            for (const Node& child : node.children) {
                const Postings* candidates = plan(child, arena);
                // Entries matching only this child would be missing from the union, so one child
                // without a list makes the whole Or unusable for planning.
                if (!candidates) return nullptr;
                Postings joined;
                joined.reserve(merged.size() + candidates->size());
                // Needs both inputs ascending and gives an ascending result without duplicates,
                // ready for the next round.
                std::set_union(merged.begin(), merged.end(), candidates->begin(), candidates->end(),
                               std::back_inserter(joined));
                merged = std::move(joined);
            }
            // A deque keeps the addresses of its elements when more are pushed, so lists returned
            // by earlier calls stay valid; a vector could move them.
            arena.push_back(std::move(merged));
            return &arena.back();
        }
        case Node::Kind::Substrings: {
            // index keys are the values prepared as the substrings match prepares them
            const auto column = key_columns.find(node.type);
            if (column == key_columns.end()) return nullptr;
            const KeyColumn& keys = column->second;
            Postings found;
            std::size_t start = 0;
            for (std::size_t i = 0; i < keys.ends.size(); ++i) {
                const std::string_view key(keys.keys.data() + start, keys.ends[i] - start);
                // Must advance for each key, matched or not, since the next key begins here.
                start = keys.ends[i];
                if (prepared_substrings_match(key, node.initial, node.any, node.final)) {
                    found.insert(found.end(), keys.postings[i]->begin(), keys.postings[i]->end());
                }
            }
            // Keys come in hash order, and an entry holding two matching values is listed under
            // both, so the lists must be sorted and thinned before other steps can merge them.
            std::sort(found.begin(), found.end());
            found.erase(std::unique(found.begin(), found.end()), found.end());
            arena.push_back(std::move(found));
            return &arena.back();
        }
        default:
            // Negations, comparisons, presence tests, extensible matches and equality on types
            // without an index give no candidate list.
            return nullptr;
    }
}

bool DirectoryTree::Impl::in_scope(std::uint32_t index, std::uint32_t base, int scope) const {
    switch (scope) {
        case 0:
            return index == base;
        case 1:
            // The root's parent is NONE, which equals no base, so the root is not a hit below
            // itself.
            return parents[index] == base;
        default:
            // parents come before their children, so the walk up stops early
            while (index != NONE && index > base) index = parents[index];
            return index == base;
    }
}

std::uint32_t DirectoryTree::Impl::index_of(const DirectoryEntry& entry) const {
    // Identity is by address, so a copy of an entry is refused even if its DN is in the tree.
    if (entries.empty() || &entry < entries.data() || &entry >= entries.data() + entries.size()) {
        throw DirectoryTreeError("The search base is not an entry of this directory");
    }
    return static_cast<std::uint32_t>(&entry - entries.data());
}

std::vector<const DirectoryAttribute*> DirectoryTree::Impl::select(std::uint32_t index, bool all,
                                                                   const std::vector<std::uint32_t>& wanted) const {
    std::vector<const DirectoryAttribute*> selected;
    const std::vector<DirectoryAttribute>& attributes = entries[index].attributes;
    selected.reserve(all ? attributes.size() : wanted.size());
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        // Comparing type ids lets a requested alias or OID find the attribute. Results follow the
        // entry's order, and a type requested twice still gives each attribute once.
        if (all || std::find(wanted.begin(), wanted.end(), attribute_types[index][i]) != wanted.end()) {
            selected.push_back(&attributes[i]);
        }
    }
    return selected;
}

void DirectoryTree::Impl::build(std::vector<LdifRecord> records) {
    // root() takes the first entry without checking, so an empty directory must not get past this
    // point.
    if (records.empty()) throw DirectoryTreeError("The directory has no entries");
    // the subschema entry's declarations decide how the other entries' values compare
    for (const LdifRecord& record : records) {
        const bool is_subschema = std::any_of(record.attributes.begin(), record.attributes.end(), [](const auto& line) {
            return lower_ascii(line.first) == "objectclass" && lower_ascii(line.second) == "subschema";
        });
        if (!is_subschema) continue;
        std::vector<std::string> definitions;
        for (const auto& [name, value] : record.attributes) {
            if (lower_ascii(name) == "attributetypes") definitions.push_back(value);
        }
        types.declare(definitions);
    }
    // This has to sit between the declarations and the entries: declared aliases must already
    // resolve, and add_entry fills only the indexes that exist when it runs.
    for (const std::string_view name : INDEXED_TYPES) indexes[types.find_or_add(name)];

    entries.reserve(records.size());
    parents.reserve(records.size());
    children.reserve(records.size());
    attribute_types.reserve(records.size());
    // The first record becomes the root, and each later one needs its parent to come before it.
    for (std::size_t i = 0; i < records.size(); ++i) add_entry(std::move(records[i]), i == 0);
    // The cache serves only the building phase, so its memory is given back here.
    dn_value_keys = {};
    for (const auto& [type, index] : indexes) {
        // Only these keys have the blanks collapsed and the case folded as plan expects of a
        // column; the DN and OID indexes serve equality alone.
        if (types.rule(type) != Rule::CaseIgnore) continue;
        KeyColumn& column = key_columns[type];
        for (const auto& [key, postings] : index) {
            column.keys += key;
            column.ends.push_back(column.keys.size());
            column.postings.push_back(&postings);
        }
    }
}

// Returns either the caller's scratch string or a cached key, so the reference must be used before
// scratch is written again. The cache needs no rule in its key, as only DN values enter it.
const std::string& DirectoryTree::Impl::build_key(Rule rule, const std::string& value, std::string& scratch) {
    if (rule != Rule::Dn) {
        scratch = value_key(rule, value);
        return scratch;
    }
    const auto [at, added] = dn_value_keys.try_emplace(value);
    if (added) at->second = value_key(rule, value);
    return at->second;
}

void DirectoryTree::Impl::add_entry(LdifRecord record, bool is_root) {
    Dn dn;
    try {
        dn = parse_dn(record.dn);
    } catch (const DnSyntaxError& e) {
        throw DirectoryTreeError("Invalid DN \"" + record.dn + "\": " + e.what());
    }
    // Taken before the first RDN is removed below; by_dn needs the key of the entry itself, not of
    // its parent.
    std::string key = dn_key(dn);
    if (by_dn.count(key)) throw DirectoryTreeError("The DN \"" + record.dn + "\" is given twice");

    std::uint32_t parent = NONE;
    if (!is_root) {
        if (dn.rdns.empty()) throw DirectoryTreeError("An entry other than the first has an empty DN");
        // Dropping the first RDN leaves the parent's DN: "cn=a,ou=b,dc=c" becomes "ou=b,dc=c".
        dn.rdns.erase(dn.rdns.begin());
        const auto found = by_dn.find(dn_key(dn));
        if (found == by_dn.end()) {
            throw DirectoryTreeError("The parent of \"" + record.dn + "\" is not an entry before it");
        }
        parent = found->second;
    }

    // The number the entry will have once it is pushed below, which the postings already use.
    const auto index = static_cast<std::uint32_t>(entries.size());
    DirectoryEntry entry;
    entry.dn = std::move(record.dn);
    std::vector<std::uint32_t> kinds;
    std::vector<std::string> lowered_names;
    std::string scratch;
    for (auto& [name, value] : record.attributes) {
        std::string lowered = lower_ascii(name);
        const auto at = std::find(lowered_names.begin(), lowered_names.end(), lowered);
        // For a new name this equals the current count, which is the position the three pushes
        // below fill. Repeated lines with the same name, in any letter case, gather their values
        // in one slot.
        std::size_t slot = static_cast<std::size_t>(at - lowered_names.begin());
        if (at == lowered_names.end()) {
            entry.attributes.push_back({std::move(name), {}});
            kinds.push_back(types.find_or_add(lowered));
            lowered_names.push_back(std::move(lowered));
        }
        const std::uint32_t type = kinds[slot];
        const auto indexed = indexes.find(type);
        if (indexed != indexes.end()) {
            Postings& postings = indexed->second[build_key(types.rule(type), value, scratch)];
            // Entries arrive in ascending order, so appending keeps each list sorted. Checking the
            // last element avoids a double when two values share a key, such as "Ann" and "ann ".
            if (postings.empty() || postings.back() != index) postings.push_back(index);
        }
        // Moved only after the key has been built from it.
        entry.attributes[slot].values.push_back(std::move(value));
    }

    by_dn.emplace(std::move(key), index);
    // This and the three pushes after it keep the parallel vectors the same length, so one number
    // works in all of them.
    entries.push_back(std::move(entry));
    parents.push_back(parent);
    children.emplace_back();
    attribute_types.push_back(std::move(kinds));
    if (parent != NONE) children[parent].push_back(index);
}

DirectoryTree::DirectoryTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
DirectoryTree::~DirectoryTree() = default;

std::shared_ptr<const DirectoryTree> DirectoryTree::from_ldif(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    // Building finishes before the tree is handed out, and callers get it as const. A failure here
    // leaves no partly built tree behind.
    impl->build(parse_ldif(text));
    return std::shared_ptr<const DirectoryTree>(new DirectoryTree(std::move(impl)));
}

const DirectoryEntry& DirectoryTree::root() const { return impl_->entries.front(); }

const std::vector<DirectoryEntry>& DirectoryTree::entries() const { return impl_->entries; }

const DirectoryEntry* DirectoryTree::find(const Dn& dn) const {
    const auto found = impl_->by_dn.find(dn_key(dn));
    // The pointer refers to the tree's own storage, so it is valid only as long as the tree.
    return found == impl_->by_dn.end() ? nullptr : &impl_->entries[found->second];
}

const DirectoryEntry* DirectoryTree::find(std::string_view dn) const {
    const std::optional<Dn> parsed = try_parse_dn(dn);
    // Text that does not parse as a DN gives null, the same answer as a DN that no entry has.
    return parsed ? find(*parsed) : nullptr;
}

const DirectoryEntry& DirectoryTree::lookup(const Dn& dn) const {
    const DirectoryEntry* entry = find(dn);
    if (!entry) throw DirectoryTreeError("No entry with the DN \"" + dn.to_string() + "\"");
    return *entry;
}

std::vector<SearchHit> DirectoryTree::search(const DirectoryEntry& base, int scope, std::string_view filter,
                                             const std::optional<std::vector<std::string>>& attributes,
                                             SearchOptions options) const {
    Filter parsed;
    try {
        parsed = parse_filter(filter);
    } catch (const FilterSyntaxError& e) {
        // Turns a syntax error into the error type that the tree's other failures use, with the
        // filter text added.
        throw DirectoryTreeError("Invalid filter \"" + std::string(filter) + "\": " + e.what());
    }
    return search(base, scope, parsed, attributes, options);
}

std::vector<SearchHit> DirectoryTree::search(const DirectoryEntry& base_entry, int scope, const Filter& filter,
                                             const std::optional<std::vector<std::string>>& attributes,
                                             SearchOptions options) const {
    const Impl& tree = *impl_;
    if (scope < 0 || scope > 2) throw DirectoryTreeError("Unknown search scope " + std::to_string(scope));
    const std::uint32_t base = tree.index_of(base_entry);
    // Compiled once per search, so attribute names and assertion values are not resolved again for
    // each entry.
    const Impl::Node node = tree.compile(filter);

    // what each hit carries
    bool all = !attributes || attributes->empty();
    std::vector<std::uint32_t> wanted;
    if (!all) {
        for (const std::string& name : *attributes) {
            if (name == "*") {
                // A "*" anywhere in the list selects everything, whatever else is named. Unknown
                // names are dropped, so a list of only unknown names gives hits without
                // attributes.
                all = true;
            } else if (const std::uint32_t type = tree.types.find(name); type != NONE) {
                wanted.push_back(type);
            }
        }
    }

    SearchStats stats;
    std::vector<SearchHit> hits;
    const auto test = [&](std::uint32_t index) {
        ++stats.examined;
        if (tree.matches(node, index)) hits.push_back({&tree.entries[index], tree.select(index, all, wanted)});
    };

    std::deque<Postings> arena;
    // A base search tests one entry, so building candidate lists for it would only add work.
    const Postings* candidates = options.use_indexes && scope != 0 ? tree.plan(node, arena) : nullptr;
    if (candidates) {
        stats.used_index = true;
        for (const std::uint32_t index : *candidates) {
            // Candidates come from the whole tree, so those outside the scope are dropped before
            // the full test and do not count as examined.
            if (tree.in_scope(index, base, scope)) test(index);
        }
    } else if (scope == 0) {
        test(base);
    } else if (scope == 1) {
        for (const std::uint32_t index : tree.children[base]) test(index);
    } else if (base == 0) {
        // Entry 0 is the root and every other entry descends from it, so the subtree is the
        // complete list.
        for (std::uint32_t index = 0; index < tree.entries.size(); ++index) test(index);
    } else {
        std::vector<std::uint32_t> subtree{base};
        // The list grows while it is walked, which collects all levels below the base; positions
        // are used because an insert may invalidate iterators.
        for (std::size_t i = 0; i < subtree.size(); ++i) {
            const std::vector<std::uint32_t>& below = tree.children[subtree[i]];
            subtree.insert(subtree.end(), below.begin(), below.end());
        }
        // Collected level by level, the numbers are not ascending. Sorting returns hits in
        // directory order, the same order that the index path gives.
        std::sort(subtree.begin(), subtree.end());
        for (const std::uint32_t index : subtree) test(index);
    }
    // Written only at the end, so a search that throws leaves the caller's statistics unchanged.
    if (options.stats) *options.stats = stats;
    return hits;
}

}  // namespace korvel::ldap
