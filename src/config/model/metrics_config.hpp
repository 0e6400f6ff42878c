#pragma once

#include <cstdint>
#include <string>

namespace korvel {

/// The "metrics" section: the HTTP endpoint of /metrics and /health. Off
/// when the section is absent.
struct MetricsConfig {
    bool enabled = false;              ///< "enabled"; true when the section is present and says nothing
    std::string host = "127.0.0.1";    ///< "host": the IP address listened on
    std::int64_t port = 0;             ///< "port": required when enabled
};

}  // namespace korvel
