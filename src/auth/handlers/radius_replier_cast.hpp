#pragma once

#include "auth/handlers/abstract_radius_replier.hpp"
#include "auth/handlers/abstract_replier.hpp"

namespace korvel {

/// The replier as a RADIUS replier; UnexpectedStateException when it is not one.
RadiusReplierPtr require_radius_replier(const ReplierPtr& replier);

}  // namespace korvel
