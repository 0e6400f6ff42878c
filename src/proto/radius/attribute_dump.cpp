/*
 * Builds a grouped listing of a packet's attributes. attribute_dump walks the packet once, names
 * each attribute through attribute_name and collects the values of equal names in one entry,
 * swapping numbers for their dictionary names where there are such names.
 */
#include "proto/radius/attribute_dump.hpp"

#include <unordered_map>

#include "proto/radius/packet.hpp"

namespace korvel::radius {

std::string attribute_name(const Packet& packet, std::size_t index) {
    if (const AttributeDef* definition = packet.definition(index)) return definition->name;
    const AttributeView view = packet.attribute(index);
    if (view.vendor_id == 0) return std::to_string(view.type);
    return std::to_string(view.type) + "." + std::to_string(view.vendor_id) + "." + std::to_string(view.vendor_type);
}

std::vector<AttributeDumpEntry> attribute_dump(const Packet& packet) {
    std::vector<AttributeDumpEntry> dump;
    std::unordered_map<std::string, std::size_t> positions;
    for (std::size_t i = 0; i < packet.attribute_count(); ++i) {
        std::string name = attribute_name(packet, i);
        // dump.size() is the index a new entry is about to get; for a known name the stored index
        // stays. Names A, B, A give positions 0, 1, 0.
        const auto [position, added] = positions.try_emplace(name, dump.size());
        // The map made its own copy of the key, so the name can be moved from here.
        if (added) dump.push_back({std::move(name), {}});
        AttributeDumpEntry* entry = &dump[position->second];
        AttributeValue value = packet.value(i);
        if (const AttributeDef* definition = packet.definition(i)) {
            const std::string* value_name = nullptr;
            if (const auto* number = std::get_if<std::uint64_t>(&value)) {
                value_name = definition->value_name(*number);
            } else if (const auto* signed_number = std::get_if<std::int64_t>(&value)) {
                // A negative number is looked up by its 64-bit two's complement pattern, so -1
                // becomes 18446744073709551615.
                value_name = definition->value_name(static_cast<std::uint64_t>(*signed_number));
            }
            if (value_name != nullptr) value = *value_name;
        }
        entry->values.push_back(std::move(value));
    }
    return dump;
}

}  // namespace korvel::radius
