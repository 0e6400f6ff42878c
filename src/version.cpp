/*
 * Hands out the support and documentation addresses set at build time.
 */
#include "version.hpp"

namespace korvel {

std::string support_url() { return KORVEL_SUPPORT_URL; }
std::string docs_url() { return KORVEL_DOCS_URL; }

}  // namespace korvel
