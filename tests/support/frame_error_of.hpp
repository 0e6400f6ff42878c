#pragma once

#include <optional>

#include "proto/socketio/frame_error.hpp"

namespace korvel::socketio::test {

/// Runs `fn` and returns the reason of the FrameError it raises, or nothing.
template <typename Fn>
std::optional<FrameErrorReason> error_of(Fn fn) {
    try {
        fn();
    } catch (const FrameError& e) {
        return e.reason();
    }
    return std::nullopt;
}

}  // namespace korvel::socketio::test
