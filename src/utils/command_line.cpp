/*
 * Matches arguments against a table of options fixed at construction, and builds the usage, help
 * and error texts from the same table. Parsing neither prints nor exits nor changes the object; it
 * returns an action and leaves the rest to the caller. A misused option ends the parse at once,
 * while unknown arguments are gathered and reported together at the end.
 */
#include "utils/command_line.hpp"

namespace korvel {

CommandLine::CommandLine(std::string program_name, std::string description, std::vector<CommandLineOption> options,
                         std::string epilog)
    : program_name_(std::move(program_name)),
      description_(std::move(description)),
      options_(std::move(options)),
      epilog_(std::move(epilog)) {}

CommandLine::Result CommandLine::parse(const std::vector<std::string>& arguments) const {
    Result result;
    std::vector<std::string> unrecognized;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Help beats unknown arguments on either side of it, since those are reported only after
        // the loop. A misused option before it still wins.
        if (arg == "-h" || arg == "--help") {
            result.action = Result::Action::HELP;
            return result;
        }
        const CommandLineOption* matched = nullptr;
        std::optional<std::string> inline_value;
        // The "=" belongs to the prefix test, so "--config-dir=x" does not match an option
        // "--config". The loop runs to the end, so of two options with the same flag the later one
        // is used.
        for (const auto& option : options_) {
            if (arg == option.flag) {
                matched = &option;
            } else if (arg.starts_with(option.flag + "=")) {
                matched = &option;
                inline_value = arg.substr(option.flag.size() + 1);
            }
        }
        if (matched == nullptr) {
            unrecognized.push_back(arg);
            continue;
        }
        if (matched->is_switch()) {
            if (inline_value) {
                result.action = Result::Action::ERROR;
                result.error = "argument " + matched->flag + ": ignored explicit argument '" + *inline_value + "'";
                return result;
            }
            result.values[matched->flag] = "true";
            continue;
        }
        // The next argument is taken as the value unless it starts with "-" and is longer than
        // that. A lone "-" is accepted, but "-5" has to be written as "--name=-5".
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < arguments.size() && !(arguments[i + 1].starts_with("-") && arguments[i + 1].size() > 1)) {
            value = arguments[++i];
        } else {
            result.action = Result::Action::ERROR;
            result.error = "argument " + matched->flag + ": expected one argument";
            return result;
        }
        // The last occurrence counts: "--name a --name=" erases the earlier "a" and leaves the
        // option unset.
        if (value.empty()) {
            result.values.erase(matched->flag);  // an empty value counts as not given
        } else {
            result.values[matched->flag] = value;
        }
    }
    if (!unrecognized.empty()) {
        result.action = Result::Action::ERROR;
        result.error = "unrecognized arguments:";
        for (const auto& a : unrecognized) result.error += " " + a;
    }
    return result;
}

std::string CommandLine::usage() const {
    std::string out = "usage: " + program_name_ + " [-h]";
    for (const auto& option : options_) {
        out += " [" + option.flag + (option.is_switch() ? "" : " " + option.metavar) + "]";
    }
    return out + "\n";
}

std::string CommandLine::help() const {
    std::string out = usage() + "\n" + description_ + "\n\noptions:\n";
    auto add = [&out](const std::string& left, const std::string& help) {
        constexpr std::size_t column = 24;
        out += "  " + left;
        // Keeps at least two spaces before the help text: 20 characters on the left get exactly
        // two, and 21 move the help to its own line.
        if (left.size() + 2 < column - 1) {
            out += std::string(column - 2 - left.size(), ' ') + help + "\n";
        } else {
            out += "\n" + std::string(column, ' ') + help + "\n";
        }
    };
    add("-h, --help", "show this help message and exit");
    for (const auto& option : options_) {
        add(option.is_switch() ? option.flag : option.flag + " " + option.metavar, option.help);
    }
    return out + "\n" + epilog_ + "\n";
}

std::string CommandLine::error_text(const std::string& error) const {
    return usage() + program_name_ + ": error: " + error + "\n";
}

}  // namespace korvel
