/*
 * Starts child programs with posix_spawn, collects their output in temporary files and reads
 * process state from /proc. run_process and BackgroundProcess share one path: unique_temp makes
 * the files, spawn starts the child as leader of its own process group, and wait_for polls until
 * it ends or the limit passes. Because output goes to files and not pipes, a child that prints a
 * lot does not block on a full pipe, and a test can read what has arrived so far. An exit status
 * can be fetched from the kernel only once, so BackgroundProcess keeps it in status_.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace korvel::test {
namespace {

// Removals come before additions, so a name that is in both unset_env and env ends up set to the
// value from env.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Only the first '=' separates name and value: "A=b=c" gives the name "A" and the value
        // "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

std::filesystem::path unique_temp(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("korvel-") + tag + "-XXXXXX")).string();
    // mkstemp fills in the six X's in place and creates the file, which reserves the name;
    // removing the file is left to the caller.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
}

int spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
          const std::filesystem::path& out, const std::filesystem::path& err,
          const std::filesystem::path& in) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // Without O_CREAT the output files must already exist, as unique_temp leaves them.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
    // a fresh process group, so that a kill reaches the whole child tree
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited through exec. The empty mask and the default
    // actions set below let a SIGTERM or SIGINT from a test reach the child whatever the test
    // runner did with them.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means the child's own pid becomes its group id, which is what makes kill(-pid) work
    // in the callers.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> args;
    // The pointers refer into argv, and those in envp into env_strings, so both must stay
    // unchanged until the spawn call returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH for a name without a slash and returns its error code directly,
    // hence strerror(rc) and not errno.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Absent means still running at the limit; -1 means waitpid failed, for instance because the pid
// was already reaped. The child is checked before the deadline, so a limit of zero still makes one
// check.
std::optional<int> wait_for(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::filesystem::path build_root() { return KORVEL_BUILD_ROOT; }
std::filesystem::path source_root() { return KORVEL_SOURCE_ROOT; }

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const ProcessOptions& options) {
    auto out = unique_temp("out");
    auto err = unique_temp("err");
    auto in = unique_temp("in");
    if (options.stdin_text) {
        FILE* f = std::fopen(in.c_str(), "wb");
        std::fwrite(options.stdin_text->data(), 1, options.stdin_text->size(), f);
        std::fclose(f);
    }
    ProcessResult result;
    int pid = spawn(argv, options, out, err, options.stdin_text ? in : std::filesystem::path("/dev/null"));
    auto status = wait_for(pid, limit);
    if (!status) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        // A killed child still has to be reaped; this second wait does that and normally yields
        // 137.
        status = wait_for(pid, std::chrono::seconds(5));
    }
    result.exit_status = status.value_or(-1);
    result.out = read_file(out);
    result.err = read_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    std::filesystem::remove(in);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : out_path_(unique_temp("out")), err_path_(unique_temp("err")) {
    pid_ = spawn(argv, options, out_path_, err_path_, "/dev/null");
}

BackgroundProcess::~BackgroundProcess() {
    // With a stored status the pid is already reaped and the system may have given it to another
    // process, so it is no longer signalled.
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        wait_for(pid_, std::chrono::seconds(5));
    }
    // The error_code overloads keep a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(out_path_, ec);
    std::filesystem::remove(err_path_, ec);
}

double cpu_seconds(int pid) {
    const std::string all = read_file("/proc/" + std::to_string(pid) + "/stat");
    // the command name may hold spaces; the fields after it start at the state (field 3)
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the state is field 3; user and system time are fields 14 and
    // 15, in clock ticks. At 100 ticks per second, 200 + 50 ticks give 2.5 seconds.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

// The fields after the command name of a /proc stat line, starting at the state.
std::string fields_after_command(const std::string& stat_line) {
    // The last ')' is the one that ends the command name, which may contain others: "7 (a) b) S 1"
    // gives "S 1".
    const auto close = stat_line.rfind(')');
    if (close == std::string::npos || close + 2 > stat_line.size()) return {};
    return stat_line.substr(close + 2);
}

}  // namespace

bool process_stopped(int pid) {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return false;
    bool any = false;
    for (const auto& task : tasks) {
        const std::string fields = fields_after_command(read_file(task.path() / "stat"));
        if (fields.empty()) continue;  // the thread has just ended
        // 'T' is stopped by a signal, 't' stopped by a tracer; one thread in another state settles
        // the answer.
        if (fields[0] != 'T' && fields[0] != 't') return false;
        any = true;
    }
    // Stays false when no thread could be read, so an ended process does not count as stopped.
    return any;
}

std::vector<int> process_group_members(int pgid) {
    std::vector<int> members;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream fields(fields_after_command(read_file(entry.path() / "stat")));
        std::string state;
        long ppid = 0, pgrp = 0;
        // The fields after the name begin with state, parent and group, as in "S 1 4321". When
        // they cannot be extracted the entry is skipped.
        if (fields >> state >> ppid >> pgrp && pgrp == pgid) members.push_back(std::stoi(name));
    }
    return members;
}

// Reaches only the child itself, unlike the destructor, which kills the whole group.
void BackgroundProcess::signal(int signo) const { ::kill(pid_, signo); }

// May be called again after an absent result; once the child has ended, later calls return the
// stored status at once.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
    if (!status_) status_ = wait_for(pid_, limit);
    return status_;
}

std::string BackgroundProcess::out() const { return read_file(out_path_); }
std::string BackgroundProcess::err() const { return read_file(err_path_); }

}  // namespace korvel::test
