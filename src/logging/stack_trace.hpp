#pragma once

#include <exception>
#include <string>
#include <vector>

namespace korvel {

/// One symbolised code location of a captured call stack.
struct StackFrame {
    std::string function;  ///< demangled name, "??" when unknown
    std::string location;  ///< "file:line", or "module+0xoffset", or "??"
};

/// Symbolises return addresses captured with backtrace(); inlined calls give
/// a frame of their own. Innermost first.
std::vector<StackFrame> symbolize_stack_frames(const std::vector<void*>& frames);

/// The text that follows the message of an error line logged with stack
/// trace (no final line feed). For an error with captured frames:
///   Traceback (most recent call first):
///     #0 function at file:line
///     ...
///   {kind}: {message}
/// For an error without frames only the "{kind}: {message}" line. What the
/// lines quote (names, locations, the message) is escaped as a log message
/// is, so that an error text cannot add lines of its own.
std::string render_error_trace(const std::exception_ptr& error);

}  // namespace korvel
