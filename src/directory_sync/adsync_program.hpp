#pragma once

#include <string>
#include <vector>

namespace korvel {

/// The console program that runs one directory synchronisation by hand.
/// Returns the exit status: 0 after a run, help or a declined warning, 1 when
/// the configuration cannot be used, 2 for a command-line error.
int run_adsync_program(const std::vector<std::string>& arguments);

}  // namespace korvel
