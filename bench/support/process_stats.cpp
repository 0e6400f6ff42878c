/*
 * Reads process and CPU figures from the text files under /proc and sets CPU affinity thread by
 * thread. The functions share no state and open their files anew on each call, so a result is a
 * snapshot. Lookups that find nothing return an empty list, -1 or zeros rather than throwing.
 */
#include "support/process_stats.hpp"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace korvel::bench {

std::vector<int> children_named(const std::string& name) {
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Entries of /proc that are not all digits are not processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name stands in parentheses and may contain some itself, hence the last ')': in "12
        // (a) b) S 7" the name is "a) b", and the text from close + 2 gives state S and parent 7.
        const auto open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && all.substr(open + 1, close - open - 1) == name) pids.push_back(std::stoi(pid));
    }
    return pids;
}

int child_named(const std::string& name) {
    const std::vector<int> pids = children_named(name);
    return pids.empty() ? -1 : pids.front();
}

void pin(int pid, int cpu) {
    if (pid <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    std::error_code ec;
    // Affinity belongs to a thread, so setting it for the pid alone would leave the other existing
    // threads where they are. If the process is gone, ec takes the error and the loop is empty.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const int tid = std::stoi(task.path().filename().string());
        if (::sched_setaffinity(tid, sizeof set, &set) != 0) {
            throw std::runtime_error("cannot pin " + std::to_string(tid) + " to CPU " + std::to_string(cpu));
        }
    }
}

long status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that begins the same way. stol skips
        // the padding and stops before the unit.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

CpuTicks cpu_ticks(int cpu) {
    std::ifstream in("/proc/stat");
    const std::string want = "cpu" + std::to_string(cpu);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        // Compares the whole first word, so cpu1 does not match cpu10 or the summary line "cpu".
        if (name != want) continue;
        // user nice system idle iowait irq softirq steal (guest times are inside user)
        unsigned long long value = 0, idle = 0, steal = 0, total = 0;
        for (int i = 0; i < 8 && fields >> value; ++i) {
            total += value;
            if (i == 3 || i == 4) idle += value;
            if (i == 7) steal = value;
        }
        // For 100 0 50 800 40 5 5 10 the total is 1010, idle 840 and steal 10, so busy is 160. The
        // counters are cumulative: usage over a period is the difference between two calls.
        return {total - idle - steal, steal, total};
    }
    return {};
}

std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        // "a,,b," gives a and b; spaces around an item are kept.
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

}  // namespace korvel::bench
