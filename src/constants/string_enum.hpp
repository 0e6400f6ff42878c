#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

/// One member of a string enumeration: its name and its text value.
template <typename E>
struct EnumMember {
    E member;
    std::string_view name;
    std::string_view value;
};

/// Specialised for every string enumeration with `static constexpr members`,
/// an array of EnumMember in declaration order.
template <typename E>
struct StringEnum;

namespace detail {
inline std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}
}  // namespace detail

/// The first member, in declaration order, whose value equals `value`
/// ignoring case; absent for empty text.
template <typename E>
std::optional<E> get_by_value(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const std::string wanted = detail::lower(value);
    for (const auto& m : StringEnum<E>::members) {
        if (detail::lower(m.value) == wanted) return m.member;
    }
    return std::nullopt;
}

/// The canonical text value of a member.
template <typename E>
std::string_view enum_value(E member) {
    for (const auto& m : StringEnum<E>::members) {
        if (m.member == member) return m.value;
    }
    return {};
}

/// The member's name, such as "SMS_LINK".
template <typename E>
std::string_view enum_name(E member) {
    for (const auto& m : StringEnum<E>::members) {
        if (m.member == member) return m.name;
    }
    return {};
}

/// The values in declaration order.
template <typename E>
std::vector<std::string> all_values() {
    std::vector<std::string> out;
    for (const auto& m : StringEnum<E>::members) out.emplace_back(m.value);
    return out;
}

/// Whether the member's value equals `text` ignoring case.
template <typename E>
bool equals_ignore_case(E member, std::string_view text) {
    return detail::lower(enum_value(member)) == detail::lower(text);
}

/// A list written as operators see it in messages: ['a', 'b'].
std::string format_list(const std::vector<std::string>& items);

}  // namespace korvel
