#pragma once

#include <filesystem>
#include <string_view>

namespace korvel {

/// File of both the temporary and the service logger.
inline constexpr std::string_view LOG_FILE_NAME = "korvel-authproxy.log";
/// Trust anchors for the MFA REST API, in the installation root's config/.
inline constexpr std::string_view CA_BUNDLE_FILE_NAME = "ca-bundle.pem";
/// The RADIUS dictionary in the program data directory.
inline constexpr std::string_view RADIUS_DICTIONARY_FILE_NAME = "radius_dictionary";

/// Directories of an installation, found from the running executable:
///   <root>/bin/<programs>, <root>/bin/<data dir>/, <root>/config/, <root>/logs/
struct InstallationPaths {
    std::filesystem::path root;
    std::filesystem::path bin_dir;
    std::filesystem::path data_dir;
    std::filesystem::path config_dir;  ///< DEFAULT_CONFIG_DIR_PATH
    std::filesystem::path logs_dir;    ///< DEFAULT_LOGS_DIR_PATH

    /// The layout around an executable at `executable`.
    static InstallationPaths from_executable(const std::filesystem::path& executable);
};

/// The layout of the running program (from /proc/self/exe, never the working
/// directory).
const InstallationPaths& installation_paths();

}  // namespace korvel
