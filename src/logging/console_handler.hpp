#pragma once

#include <iosfwd>

#include "logging/log_handler.hpp"

namespace korvel {

/// Writes formatted lines to the standard error stream (or another stream
/// given by a test).
class ConsoleHandler : public LogHandler {
public:
    ConsoleHandler();
    explicit ConsoleHandler(std::ostream& out);

protected:
    void emit(const LogRecord& record) override;

private:
    std::ostream& out_;
};

}  // namespace korvel
