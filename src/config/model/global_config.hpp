#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "constants/enums.hpp"

namespace korvel {

/// The "global" section.
struct GlobalConfig {
    SecretSource secret_source = SecretSource::PLAIN;  ///< how every secret reference is resolved
    std::optional<std::string> http_proxy;             ///< exported as HTTP_PROXY, exactly as written
    std::optional<std::string> https_proxy;            ///< exported as HTTPS_PROXY, exactly as written
    std::int64_t windows_dns_wait_seconds = 90;
    std::int64_t windows_dns_wait_max_uptime_seconds = 600;
};

}  // namespace korvel
