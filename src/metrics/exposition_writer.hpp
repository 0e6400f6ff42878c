#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/histogram.hpp"

namespace korvel {

/// The content type of the text exposition written below.
inline constexpr std::string_view EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

/// A label name and its value, as written in a sample.
using MetricLabel = std::pair<std::string_view, std::string_view>;
using MetricLabels = std::initializer_list<MetricLabel>;

/// Writes metric families in the Prometheus text exposition format 0.0.4:
/// a "# HELP" and a "# TYPE" line per family, then its samples, one a line,
/// label values escaped. Samples of a family must follow its header.
class ExpositionWriter {
public:
    /// Starts a family; `type` is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, MetricLabels labels, std::uint64_t value);
    void sample(std::string_view name, MetricLabels labels, std::int64_t value);
    void sample(std::string_view name, MetricLabels labels, double value);
    /// The `_bucket` samples (cumulative, with "le", ending in "+Inf"), `_sum`
    /// and `_count` of one histogram.
    void histogram(std::string_view name, MetricLabels labels, const Histogram& histogram);

    const std::string& text() const noexcept { return text_; }
    std::string take() noexcept { return std::move(text_); }

private:
    void labels_(MetricLabels labels, std::string_view le = {});

    std::string text_;
};

/// A label value escaped for the exposition: backslash, double quote and
/// line feed as \\, \" and \n.
std::string escape_label_value(std::string_view value);
/// A HELP text escaped: backslash and line feed.
std::string escape_help_text(std::string_view text);
/// A sample value: whole numbers without a fraction, "+Inf", "-Inf", "NaN".
std::string format_sample_value(double value);

}  // namespace korvel
