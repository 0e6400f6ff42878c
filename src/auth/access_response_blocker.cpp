/*
 * Compares the time since the last answer with a delay; at exactly the delay, blocking has ended.
 */
#include "auth/access_response_blocker.hpp"

namespace korvel {

double AccessResponseBlocker::seconds_passed(Clock::time_point now) const {
    return std::chrono::duration<double>(now - sent_at).count();
}

bool AccessResponseBlocker::should_block(Clock::time_point now, std::chrono::milliseconds delay) const {
    return now - sent_at < delay;
}

}  // namespace korvel
