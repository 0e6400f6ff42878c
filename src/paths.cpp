/*
 * Derives an installation's directories from the executable's own path, computed once on the first
 * call and shared afterwards.
 */
#include "paths.hpp"

#include <system_error>

namespace korvel {

InstallationPaths InstallationPaths::from_executable(const std::filesystem::path& executable) {
    InstallationPaths p;
    p.bin_dir = executable.parent_path();
    // Going up twice turns /opt/x/bin/prog into /opt/x/bin and then /opt/x.
    p.root = p.bin_dir.parent_path();
    p.data_dir = p.bin_dir / KORVEL_DATA_DIR_NAME;
    p.config_dir = p.root / "config";
    p.logs_dir = p.root / "logs";
    return p;
}

const InstallationPaths& installation_paths() {
    static const InstallationPaths paths = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // Without a readable link, the layout is built under the working directory.
        if (ec) exe = std::filesystem::current_path() / "bin" / "korvelauthproxy";
        return InstallationPaths::from_executable(exe);
    }();
    return paths;
}

}  // namespace korvel
