#pragma once

#include <string>

namespace korvel {

/// One MFA service connection ("korvel", "korvel2" ... "korvel9").
struct KorvelConfig {
    std::string korvel_api;     ///< normalised base address of the MFA service
    std::string korvel_token;   ///< system token of the integration (resolved secret)
    std::string korvel_secret;  ///< key that signs API calls (resolved secret)
};

}  // namespace korvel
