#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace korvel::radius {

/// Name of the RADIUS dictionary file in the program data directory.
inline constexpr std::string_view RADIUS_DICTIONARY_NAME = "radius_dictionary";

/// The RADIUS dictionary file is missing; `what()` is the operator message.
class RadiusDictionaryNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Path of "radius_dictionary" in `data_dir`. Throws `RadiusDictionaryNotFound`
/// with "RADIUS dictionary could not be found under path: {path}" when it
/// does not exist.
std::filesystem::path get_radius_dict_path(const std::filesystem::path& data_dir);

}  // namespace korvel::radius
