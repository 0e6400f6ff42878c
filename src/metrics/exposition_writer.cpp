/*
 * Builds Prometheus exposition text by appending to the single buffer text_. A caller writes a
 * family header first and then its samples; histogram expands one histogram into bucket, sum and
 * count samples. Label values, help texts and floating-point numbers pass through the free
 * functions, while metric and label names are written as given.
 */
#include "metrics/exposition_writer.hpp"

#include <charconv>
#include <cmath>

namespace korvel {

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            // Escaping the backslash too keeps a literal backslash followed by n distinct from an
            // escaped line feed.
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

// Double quotes stay as they are, since a HELP text is not enclosed in quotes.
std::string escape_help_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string format_sample_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[64];
    // to_chars gives the shortest text that reads back as the same double, whatever the locale:
    // 1.0 becomes "1" and 0.005 stays "0.005". It writes no NUL, so the length comes from
    // result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(escape_help_text(help)).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void ExpositionWriter::labels_(MetricLabels labels, std::string_view le) {
    // With nothing to list, the braces are left out altogether.
    if (labels.size() == 0 && le.empty()) return;
    text_ += '{';
    bool first = true;
    for (const auto& [name, value] : labels) {
        if (!first) text_ += ',';
        first = false;
        text_.append(name).append("=\"").append(escape_label_value(value)).append("\"");
    }
    // le comes last and unescaped; histogram passes only numbers or "+Inf". A label server "a"
    // with le "0.5" gives {server="a",le="0.5"}.
    if (!le.empty()) {
        if (!first) text_ += ',';
        text_.append("le=\"").append(le).append("\"");
    }
    text_ += '}';
}

// A value of plain int fits the three overloads equally well and does not compile, so callers need
// one of the exact types.
void ExpositionWriter::sample(std::string_view name, MetricLabels labels, std::uint64_t value) {
    text_.append(name);
    labels_(labels);
    text_.append(" ").append(std::to_string(value)).append("\n");
}

void ExpositionWriter::sample(std::string_view name, MetricLabels labels, std::int64_t value) {
    text_.append(name);
    labels_(labels);
    text_.append(" ").append(std::to_string(value)).append("\n");
}

void ExpositionWriter::sample(std::string_view name, MetricLabels labels, double value) {
    text_.append(name);
    labels_(labels);
    text_.append(" ").append(format_sample_value(value)).append("\n");
}

void ExpositionWriter::histogram(std::string_view name, MetricLabels labels, const Histogram& histogram) {
    const std::string bucket = std::string(name) + "_bucket";
    const auto counts = histogram.bucket_counts();
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Buckets holding 2, 1 and 0 are written as 2, 3 and 3, since a bucket includes all
        // smaller ones.
        cumulative += counts[i];
        // There is one more count than there are bounds; that last one takes "+Inf" and equals the
        // total.
        const std::string le = i < Histogram::BOUNDS.size() ? format_sample_value(Histogram::BOUNDS[i]) : "+Inf";
        text_.append(bucket);
        labels_(labels, le);
        text_.append(" ").append(std::to_string(cumulative)).append("\n");
    }
    sample(std::string(name) + "_sum", labels, histogram.sum());
    sample(std::string(name) + "_count", labels, histogram.count());
}

}  // namespace korvel
