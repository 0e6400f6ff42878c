#include "logging/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "exceptions/base_error.hpp"
#include "logging/log_escape.hpp"

#ifdef KORVEL_BACKTRACE_HEADER
#include KORVEL_BACKTRACE_HEADER
#endif

namespace korvel {
namespace {

std::string demangle(const char* name) {
    if (name == nullptr || *name == '\0') return "??";
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it has to be released with free.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    // A name that is not a mangled C++ one, such as "main", fails to demangle and is returned as
    // it is.
    return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

// "module+0xoffset" from the dynamic loader, so that a frame without debug
// information can still be resolved offline (addr2line).
std::string module_location(std::uintptr_t pc) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return "??";
    char offset[32];
    // The offset is relative to the load base, so it does not depend on where the module was
    // mapped in this run.
    std::snprintf(offset, sizeof offset, "+0x%jx",
                  static_cast<std::uintmax_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    return std::string(info.dli_fname) + offset;
}

std::string dladdr_function(std::uintptr_t pc) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0) return "??";
    return demangle(info.dli_sname);
}

#ifdef KORVEL_BACKTRACE_HEADER

// Lookup errors are dropped because symbolize notices a miss by what was left unfilled.
void ignore_error(void*, const char*, int) {}

backtrace_state* shared_state() {
    // never freed: libbacktrace keeps its tables for the process's lifetime
    static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
    return state;
}

int on_pcinfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    // Skipping an entry with neither file nor function leaves the caller's list empty, which sends
    // it on to the symbol table. Returning 0 lets libbacktrace continue with the next inlined
    // call.
    if (file == nullptr && function == nullptr) return 0;
    auto* out = static_cast<std::vector<StackFrame>*>(data);
    StackFrame frame{demangle(function), "??"};
    if (file != nullptr) frame.location = std::string(file) + ":" + std::to_string(line);
    out->push_back(std::move(frame));
    return 0;
}

void on_syminfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    if (symbol != nullptr) *static_cast<std::string*>(data) = demangle(symbol);
}

void symbolize(std::uintptr_t pc, std::vector<StackFrame>& out) {
    backtrace_state* state = shared_state();
    if (state != nullptr) {
        // Collected apart from out, so that emptiness and the filling of gaps concern this address
        // alone.
        std::vector<StackFrame> found;
        backtrace_pcinfo(state, pc, on_pcinfo, ignore_error, &found);
        if (!found.empty()) {
            for (auto& frame : found) {
                if (frame.function == "??") {
                    backtrace_syminfo(state, pc, on_syminfo, ignore_error, &frame.function);
                }
                if (frame.location == "??") frame.location = module_location(pc);
            }
            out.insert(out.end(), found.begin(), found.end());
            return;
        }
        // no debug information: the symbol table still names the function
        std::string function = "??";
        backtrace_syminfo(state, pc, on_syminfo, ignore_error, &function);
        if (function == "??") function = dladdr_function(pc);
        out.push_back({function, module_location(pc)});
        return;
    }
    out.push_back({dladdr_function(pc), module_location(pc)});
}

#else

void symbolize(std::uintptr_t pc, std::vector<StackFrame>& out) {
    out.push_back({dladdr_function(pc), module_location(pc)});
}

#endif

}  // namespace

std::vector<StackFrame> symbolize_stack_frames(const std::vector<void*>& frames) {
    std::vector<StackFrame> out;
    // A lower estimate: inlined calls can add more than one frame per address.
    out.reserve(frames.size());
    for (void* address : frames) {
        auto pc = reinterpret_cast<std::uintptr_t>(address);
        // a return address points after the call; step back into it
        if (pc > 0) --pc;
        // A return address at module offset 0x1200 is therefore looked up, and printed in a module
        // location, as 0x11ff.
        symbolize(pc, out);
    }
    return out;
}

std::string render_error_trace(const std::exception_ptr& error) {
    if (!error) return {};
    // These defaults remain when the catch-all handler below is reached, which gives
    // "UnknownError: " with no message.
    std::string kind = "UnknownError";
    std::string message;
    std::vector<void*> frames;
    try {
        // Handlers are tried in order, so BaseError, the one that carries frames, has to stand
        // before std::exception.
        std::rethrow_exception(error);
    } catch (const BaseError& e) {
        kind = std::string(e.kind());
        message = e.what();
        frames = e.stack_frames();
    } catch (const std::exception& e) {
        kind = error_kind(e);
        message = e.what();
    } catch (...) {
    }

    std::string text;
    if (!frames.empty()) {
        text.append("Traceback (most recent call first):\n");
        const auto symbolized = symbolize_stack_frames(frames);
        for (std::size_t i = 0; i < symbolized.size(); ++i) {
            text.append("  #").append(std::to_string(i)).append(" ");
            append_log_escaped(text, symbolized[i].function);
            text.append(" at ");
            append_log_escaped(text, symbolized[i].location);
            text.append("\n");
        }
    }
    append_log_escaped(text, kind);
    text.append(": ");
    append_log_escaped(text, message);
    return text;
}

}  // namespace korvel
