#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace korvel {

/// A latency histogram in seconds with fixed upper bounds, from a few
/// milliseconds (a cached first factor) to minutes (a user who answers a
/// push at the end of the second-factor time). Counts are kept per bucket;
/// the exposition adds them up.
class Histogram {
public:
    static constexpr std::array<double, 15> BOUNDS{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0,
                                                   2.5,   5.0,  10.0,  30.0, 60.0, 120.0, 300.0};

    void observe(double seconds) noexcept;
    void observe(std::chrono::steady_clock::duration elapsed) noexcept {
        observe(std::chrono::duration<double>(elapsed).count());
    }

    /// Observations per bucket, the last one above every bound (+Inf).
    std::span<const std::uint64_t> bucket_counts() const noexcept { return buckets_; }
    double sum() const noexcept { return sum_; }
    std::uint64_t count() const noexcept { return count_; }

private:
    std::array<std::uint64_t, BOUNDS.size() + 1> buckets_{};
    double sum_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace korvel
