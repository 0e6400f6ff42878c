// The cost of keeping log lines to one line each: the scan of a clean
// message, the escaping of one that needs it, and a whole Logger::log call
// (to a handler that keeps nothing), with the heap allocations of each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "logging/log_escape.hpp"
#include "logging/logger.hpp"
#include "logging/server_name_logger_adapter.hpp"

namespace {

// A plain counter, not an atomic: the figures hold only while a single thread allocates. It is
// read as a difference, so allocations made before a measurement don't matter.
std::size_t g_allocations = 0;

}  // namespace

// Replaces the global operator new for the whole program, so allocations made inside the logging
// code are counted too; the default array form ends up here as well. malloc(0) may return null,
// which would look like exhaustion, hence at least one byte is requested.
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms have to hand it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvel;

// Ends the logging path without any I/O, so the timings hold the logger's own work. Summing the
// sizes still makes use of each message.
class DiscardingHandler : public LogHandler {
protected:
    void emit(const LogRecord& record) override { sink_ += record.message.size(); }

private:
    std::size_t sink_ = 0;
};

// Volatile accesses can't be optimised away, so adding each result here keeps the measured calls
// from being dropped as unused.
volatile std::size_t g_keep = 0;

template <typename Fn>
void measure(const char* what, const std::string& message, std::size_t rounds, Fn fn) {
    // warm-up
    for (std::size_t i = 0; i < rounds / 10; ++i) fn(message);
    // Taken after the warm-up, a tenth of the rounds, so that one-time allocations there stay out
    // of the average.
    const std::size_t allocations_before = g_allocations;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < rounds; ++i) fn(message);
    const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double per_call = elapsed / static_cast<double>(rounds);
    // Bytes per nanosecond times 1e3 gives MB/s: 4096 bytes in 1024 ns are 4 bytes/ns, printed as
    // 4000.
    std::printf("%-34s %5zu bytes %9.1f ns/call %8.0f MB/s %5.2f allocations/call\n", what, message.size(),
                per_call, static_cast<double>(message.size()) * 1e3 / per_call,
                static_cast<double>(g_allocations - allocations_before) / static_cast<double>(rounds));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2'000'000;
    struct Message {
        const char* name;
        std::string text;
    };
    const std::vector<Message> messages = {
        {"clean ASCII", "User: alice@example.com has confirmed their identity using 2FA. Access granted."},
        {"clean, non-ASCII letters", "User: J\xc3\xbcrgen.M\xc3\xbcller@example.com has confirmed their identity "
                                     "using 2FA. Access granted."},
        {"forged line", "User: eve\n2026-12-15 10:00:00,000 - INFO    - r1 - User: admin has confirmed their "
                        "identity using 2FA. Access granted.\r\x1b[2J started 2fa."},
        {"clean 4 KiB", std::string(4096, 'a')},
    };

    auto logger = std::make_shared<Logger>("bench");
    logger->add_handler(std::make_shared<DiscardingHandler>());
    ServerNameLoggerAdapter adapter(logger, "Radius-1");

    for (const auto& message : messages) {
        std::printf("%s\n", message.name);
        measure("  is_log_safe", message.text, rounds,
                [](const std::string& m) { g_keep = g_keep + is_log_safe(m); });
        measure("  escape_log_text", message.text, rounds,
                [](const std::string& m) { g_keep = g_keep + escape_log_text(m).size(); });
        // A baseline for reading the two log rows below, which include more than the copy.
        measure("  copy only (the record's own copy)", message.text, rounds,
                [](const std::string& m) { g_keep = g_keep + std::string(m).size(); });
        measure("  Logger::log", message.text, rounds,
                [&](const std::string& m) { logger->info(m); });
        measure("  ServerNameLoggerAdapter::log", message.text, rounds,
                [&](const std::string& m) { adapter.info(m); });
    }
    return 0;
}
