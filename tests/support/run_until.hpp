#pragma once

#include <algorithm>
#include <chrono>

#include <boost/asio/io_context.hpp>

#include "support/wait_limit.hpp"

namespace korvel::test {

/// Runs `io` one handler at a time until `done()` holds or `bound` passes.
template <typename Done>
void run_until(boost::asio::io_context& io, Done done, std::chrono::milliseconds bound = WAIT_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    io.restart();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // short slices, so that a condition set by another thread is seen soon
        io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
}

}  // namespace korvel::test
