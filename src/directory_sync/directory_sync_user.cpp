/*
 * Turns one user record into ordered JSON and looks up single members of it by name. The lookup of
 * the two list members goes through the full conversion, so they have the same shape in both.
 */
#include "directory_sync/directory_sync_user.hpp"

namespace korvel {

nlohmann::ordered_json DirectorySyncUser::to_json() const {
    nlohmann::ordered_json user = nlohmann::ordered_json::object();
    user["username"] = username;
    user["name"] = name;
    user["email"] = email;
    user["phone"] = phone;
    // Set before the loop so that a user without groups yields [] and not null.
    user["groups"] = nlohmann::ordered_json::array();
    for (const auto& group : groups) user["groups"].push_back(group);
    user["notes"] = notes;
    user["status"] = status;
    user["aliases"] = nlohmann::ordered_json::array();
    for (const auto& alias : aliases) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["number"] = alias.number;
        entry["name"] = alias.name;
        user["aliases"].push_back(std::move(entry));
    }
    return user;
}

// A known member whose attribute is missing gives an optional holding JSON null, which differs
// from the nullopt of an unknown field.
std::optional<DirectorySyncUser::Value> DirectorySyncUser::member(std::string_view field) const {
    if (field == "username") return username;
    if (field == "name") return name;
    if (field == "email") return email;
    if (field == "phone") return phone;
    if (field == "notes") return notes;
    if (field == "status") return Value(status);
    if (field == "groups" || field == "aliases") {
        const auto whole = to_json();
        return whole[std::string(field)];
    }
    return std::nullopt;
}

}  // namespace korvel
