/*
 * Joins items for operator messages; an empty vector gives [] and a single item gets no comma.
 */
#include "constants/string_enum.hpp"

namespace korvel {

std::string format_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

}  // namespace korvel
