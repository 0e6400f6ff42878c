#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/radius/attribute_value.hpp"

namespace korvel {

/// An ordered mapping from attribute name to its list of values, as the
/// extra attributes of a reply are kept. A key is a dictionary name, or the
/// number of an attribute the dictionary does not name ("45", "26.311.99").
class RadiusAttributeMap {
public:
    using Values = std::vector<radius::AttributeValue>;
    using Entry = std::pair<std::string, Values>;

    /// Sets `name` to `values`: in place when the name is there, else appended.
    void set(std::string name, Values values);
    /// The values of `name`, or nullptr.
    const Values* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    /// Removes `name`; whether it was there.
    bool remove(std::string_view name);
    void clear() noexcept { entries_.clear(); }

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace korvel
