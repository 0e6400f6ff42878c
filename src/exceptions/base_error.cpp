/*
 * Implements the error root with optional stack capture, and turns errors into a kind, a message
 * or both. The overloads for captured errors rethrow to reach the object, then use the plain ones
 * where a kind is needed.
 */
#include "exceptions/base_error.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace korvel {
namespace {

std::atomic<bool> g_capture{false};

std::string demangled_unqualified(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // Falls back to the mangled name when demangling fails.
    std::string full = (status == 0 && name) ? name.get() : type.name();
    // drop template arguments, then namespaces
    if (auto lt = full.find('<'); lt != std::string::npos) full.erase(lt);
    // Runs after the template arguments are cut: "a::Box<b::Item>" becomes "a::Box", then "Box".
    // In the other order the last "::" would be the one inside the arguments.
    if (auto colon = full.rfind("::"); colon != std::string::npos) full.erase(0, colon + 2);
    return full;
}

}  // namespace

BaseError::BaseError(const std::string& message) : std::runtime_error(message) {
    if (g_capture.load(std::memory_order_relaxed)) {
        void* buffer[64];
        // Stores at most 64 frames, this constructor's included.
        int n = ::backtrace(buffer, 64);
        // skip this constructor's own frame
        if (n > 1) frames_.assign(buffer + 1, buffer + n);
    }
}

void BaseError::set_capture_stack_traces(bool on) noexcept { g_capture.store(on); }
bool BaseError::capture_stack_traces() noexcept { return g_capture.load(); }

std::string error_kind(const std::exception& e) {
    if (auto* base = dynamic_cast<const BaseError*>(&e)) return std::string(base->kind());
    // typeid on a reference to a polymorphic type gives the dynamic type, so a std::runtime_error
    // is named "runtime_error".
    return demangled_unqualified(typeid(e));
}

std::string error_kind(const std::exception_ptr& e) {
    if (!e) return "UnknownError";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_kind(ex);
    } catch (...) {
        return "UnknownError";
    }
}

std::string render_error(const std::exception& e) {
    return error_kind(e) + "('" + e.what() + "')";
}

std::string render_error(const std::exception_ptr& e) {
    if (!e) return "UnknownError('')";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return render_error(ex);
    } catch (...) {
        return "UnknownError('')";
    }
}

// An empty result can also mean a null pointer or an error whose message is empty.
std::string error_message(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return {};
    }
}

}  // namespace korvel
