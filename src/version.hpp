#pragma once

#include <string>
#include <string_view>

namespace korvel {

/// The program version: shown at start-up and sent to the MFA service.
inline constexpr std::string_view VERSION = "3.12.0";

/// Support web address that operator messages point to (a build setting).
std::string support_url();
/// Documentation web address shown at the end of the help texts (a build setting).
std::string docs_url();

}  // namespace korvel
