#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

/// Root of every error family of the system. `what()` is the exact operator
/// message; `kind()` is the family member's name as operators see it.
/// When stack-trace capture is switched on, the construction site's call
/// stack is kept so that a log line "with stack trace" can show it.
class BaseError : public std::runtime_error {
public:
    explicit BaseError(const std::string& message);
    ~BaseError() override = default;

    /// The error's kind name, for example "ConfigException".
    virtual std::string_view kind() const noexcept = 0;

    /// Return addresses captured when the error was made (empty when
    /// capture is off).
    const std::vector<void*>& stack_frames() const noexcept { return frames_; }

    /// Switch capture of stack frames on or off for errors made afterwards.
    static void set_capture_stack_traces(bool on) noexcept;
    static bool capture_stack_traces() noexcept;

private:
    std::vector<void*> frames_;
};

/// "{kind}('{message}')" for any error; errors outside the families are shown
/// with their type's unqualified name.
std::string render_error(const std::exception& e);
/// The same for a captured error; "UnknownError('')" for a non-standard one.
std::string render_error(const std::exception_ptr& e);
/// The kind name alone.
std::string error_kind(const std::exception& e);
/// The same for a captured error; "UnknownError" for a non-standard one.
std::string error_kind(const std::exception_ptr& e);
/// The message alone (`what()`), or an empty text for a non-standard error.
std::string error_message(const std::exception_ptr& e);

}  // namespace korvel

/// Declares an error class `Name` derived from `Base` whose kind is "Name".
#define KORVEL_DECLARE_ERROR(Name, Base)                                    \
    class Name : public Base {                                              \
    public:                                                                 \
        using Base::Base;                                                   \
        std::string_view kind() const noexcept override { return #Name; }   \
    }
