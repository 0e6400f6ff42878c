#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wait_limit.hpp"

namespace korvel::test {

/// The build tree, which has the installed layout (bin/, config/, logs/).
std::filesystem::path build_root();
/// The source tree.
std::filesystem::path source_root();

/// Outcome of a program run to its end.
struct ProcessResult {
    int exit_status = -1;  ///< exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;  ///< standard output
    std::string err;  ///< standard error
};

/// Options of a child process.
struct ProcessOptions {
    std::map<std::string, std::string> env;  ///< added to (or replacing in) the parent's environment
    std::vector<std::string> unset_env;      ///< removed from the environment
    std::optional<std::string> stdin_text;   ///< standard input; /dev/null when absent
};

/// Runs `argv` to its end or until `limit` (then SIGKILL).
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          const ProcessOptions& options = {});

/// User plus system CPU time a process has used so far, in seconds
/// (/proc/<pid>/stat); 0 when it cannot be read.
double cpu_seconds(int pid);

/// Whether every thread of process `pid` is stopped (SIGSTOP has taken
/// effect); false when it cannot be read.
bool process_stopped(int pid);

/// The processes of process group `pgid` (read from /proc).
std::vector<int> process_group_members(int pgid);

/// A child process running in the background; killed when the object goes.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    /// Sends a signal.
    void signal(int signo) const;
    /// Waits up to `limit` for the end; the exit status (128 + signal for a
    /// signal), or absent when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit);
    /// Standard output and error collected so far (complete after wait()).
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    std::optional<int> status_;
};

/// Polls `predicate` every 20 ms until it holds or `limit` passes.
template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = WAIT_LIMIT);

}  // namespace korvel::test

#include <thread>

template <typename Predicate>
bool korvel::test::wait_until(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}
