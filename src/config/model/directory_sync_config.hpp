#pragma once

#include <string>

namespace korvel {

/// The "directory_sync" section.
struct DirectorySyncConfig {
    bool enabled = false;
    std::string korvel_section_name = "korvel";
};

}  // namespace korvel
