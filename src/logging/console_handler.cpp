/*
 * Each record goes out as one formatted line in a single write and is flushed at once, under the
 * lock that the base class holds.
 */
#include "logging/console_handler.hpp"

#include <iostream>

namespace korvel {

ConsoleHandler::ConsoleHandler() : out_(std::cerr) {}

ConsoleHandler::ConsoleHandler(std::ostream& out) : out_(out) {}

void ConsoleHandler::emit(const LogRecord& record) {
    std::string line = format_log_line(record);
    line.push_back('\n');
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

}  // namespace korvel
