/*
 * Narrows a general replier to the RADIUS interface. A null or non-RADIUS replier throws, so
 * callers need not test the result.
 */
#include "auth/handlers/radius_replier_cast.hpp"

#include "exceptions/korvel_exception.hpp"

namespace korvel {

RadiusReplierPtr require_radius_replier(const ReplierPtr& replier) {
    auto radius = std::dynamic_pointer_cast<AbstractRadiusReplier>(replier);
    if (!radius) throw UnexpectedStateException("The request of a RADIUS mode must come with a RADIUS replier.");
    return radius;
}

}  // namespace korvel
