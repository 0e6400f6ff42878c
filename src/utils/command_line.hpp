#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

/// One "--name VALUE" option of a program, or a "--name" switch.
struct CommandLineOption {
    std::string flag;     ///< e.g. "--config-dir-path"
    std::string metavar;  ///< e.g. "CONFIG_DIR_PATH"; empty for a switch, which takes no value
    std::string help;

    bool is_switch() const { return metavar.empty(); }
};

/// A small command-line parser in the conventional layout: "usage:" line,
/// description, options, closing line; -h/--help; "--name VALUE" and
/// "--name=VALUE"; switches without a value.
class CommandLine {
public:
    CommandLine(std::string program_name, std::string description, std::vector<CommandLineOption> options,
                std::string epilog);

    /// What a parse found.
    struct Result {
        enum class Action { RUN, HELP, ERROR } action = Action::RUN;
        std::map<std::string, std::string> values;  ///< flag -> value (empty values dropped; "true" for a switch given)
        std::string error;                          ///< the error line, for ERROR
    };

    Result parse(const std::vector<std::string>& arguments) const;

    std::string usage() const;  ///< "usage: ..." line(s)
    std::string help() const;   ///< the whole help text
    /// The usage and "{program}: error: {error}" lines.
    std::string error_text(const std::string& error) const;

private:
    std::string program_name_;
    std::string description_;
    std::vector<CommandLineOption> options_;
    std::string epilog_;
};

}  // namespace korvel
