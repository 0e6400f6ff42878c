#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

/// The outcome of the latest check-application call of each MFA service
/// section, as the health endpoint reports it. Loop thread only.
class CheckApplicationStatus {
public:
    enum class State { PENDING, SUCCEEDED, FAILED };

    /// Lists `section_name` as pending until its first call ends.
    void expect(std::string_view section_name);
    /// Records the outcome of a call for `section_name`.
    void record(std::string_view section_name, bool succeeded);
    /// The sections in the order they were first named, with their latest state.
    const std::vector<std::pair<std::string, State>>& sections() const { return sections_; }
    /// Whether at least one call ended and the latest call of every section succeeded.
    bool all_succeeded() const;

private:
    std::vector<std::pair<std::string, State>> sections_;
};

}  // namespace korvel
