/*
 * Builds the exception that pairs a refusal message with its reason code.
 */
#include "proto/socketio/frame_error.hpp"

namespace korvel::socketio {

FrameError::FrameError(FrameErrorReason reason, const std::string& message)
    : std::runtime_error(message), reason_(reason) {}

}  // namespace korvel::socketio
