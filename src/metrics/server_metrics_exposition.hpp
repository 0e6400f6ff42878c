#pragma once

#include <memory>
#include <vector>

#include "metrics/exposition_writer.hpp"
#include "metrics/server_metrics.hpp"

namespace korvel {

/// Writes every family of the proxy servers' counters, gauges and
/// histograms, one sample per server (and label value) in server order.
/// Label values that never happened are written as 0 where the set is fixed
/// (responses, drops, second-factor outcomes), so that rates exist from the start.
void write_server_metrics(ExpositionWriter& writer, const std::vector<std::shared_ptr<const ServerMetrics>>& servers);

}  // namespace korvel
