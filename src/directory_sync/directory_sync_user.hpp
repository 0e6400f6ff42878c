#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

/// The record of one user sent to the MFA service by a directory sync.
/// Attribute values are null (the entry lacks the attribute), a text (one
/// value) or an array of texts (several values).
struct DirectorySyncUser {
    using Value = nlohmann::ordered_json;

    /// One alias: its number (1 to 9) and the value of its attribute.
    struct Alias {
        int number = 0;
        Value name;
    };

    Value username;
    Value name;
    Value email;
    /// Null unless phones are imported.
    Value phone;
    /// Group names; empty unless groups are imported.
    std::vector<std::string> groups;
    /// Null unless notes are imported.
    Value notes;
    /// "active" or "denied".
    std::string status;
    /// The configured aliases, numbers increasing.
    std::vector<Alias> aliases;

    /// {"username", "name", "email", "phone", "groups", "notes", "status",
    /// "aliases": [{"number", "name"}, ...]}, members in this order.
    nlohmann::ordered_json to_json() const;

    /// The value of the record member named `field` ("email", "groups", ...);
    /// absent when the record has no such member.
    std::optional<Value> member(std::string_view field) const;
};

}  // namespace korvel
