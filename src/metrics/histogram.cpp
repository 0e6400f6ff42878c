#include "metrics/histogram.hpp"

namespace korvel {

void Histogram::observe(double seconds) noexcept {
    if (!(seconds >= 0)) seconds = 0;  // a clock step back, or NaN
    std::size_t bucket = 0;
    while (bucket < BOUNDS.size() && seconds > BOUNDS[bucket]) ++bucket;
    ++buckets_[bucket];
    sum_ += seconds;
    ++count_;
}

}  // namespace korvel
