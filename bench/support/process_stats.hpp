#pragma once

// What the benchmarks read of processes and CPUs (/proc), how they pin them,
// and how they take their list options.

#include <string>
#include <vector>

namespace korvel::bench {

/// The child processes of this program whose command name is `name`.
std::vector<int> children_named(const std::string& name);
/// One of them, or -1.
int child_named(const std::string& name);

/// Binds every thread of `pid` to `cpu`; threads it starts later inherit it.
/// Nothing for a pid <= 0.
void pin(int pid, int cpu);

/// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(int pid, const std::string& field);

/// /proc/loadavg's three figures.
std::string load_average();

/// Time of one CPU so far, in clock ticks (/proc/stat): busy is user,
/// nice, system, irq and softirq; steal what the hypervisor gave to others;
/// total all of them with idle and iowait.
struct CpuTicks {
    unsigned long long busy = 0, steal = 0, total = 0;
};
CpuTicks cpu_ticks(int cpu);

/// The non-empty items of a comma-separated option value.
std::vector<std::string> comma_list(const std::string& text);

}  // namespace korvel::bench
