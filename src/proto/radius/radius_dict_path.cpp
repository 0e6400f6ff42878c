/*
 * Locates the RADIUS dictionary in the data directory and refuses a missing one.
 */
#include "proto/radius/radius_dict_path.hpp"

#include <string>
#include <system_error>

namespace korvel::radius {

std::filesystem::path get_radius_dict_path(const std::filesystem::path& data_dir) {
    std::filesystem::path path = data_dir / RADIUS_DICTIONARY_NAME;
    std::error_code ec;
    // With `ec`, a failed lookup also counts as missing instead of throwing filesystem_error.
    if (!std::filesystem::exists(path, ec)) {
        throw RadiusDictionaryNotFound("RADIUS dictionary could not be found under path: " + path.string());
    }
    return path;
}

}  // namespace korvel::radius
