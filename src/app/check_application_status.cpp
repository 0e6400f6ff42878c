/*
 * Keeps one entry per section in a vector searched from the front, so a section holds the place of
 * its first mention while later outcomes overwrite its state.
 */
#include "app/check_application_status.hpp"

#include <algorithm>

namespace korvel {

void CheckApplicationStatus::expect(std::string_view section_name) {
    for (const auto& section : sections_) {
        if (section.first == section_name) return;
    }
    sections_.emplace_back(std::string(section_name), State::PENDING);
}

void CheckApplicationStatus::record(std::string_view section_name, bool succeeded) {
    const State state = succeeded ? State::SUCCEEDED : State::FAILED;
    for (auto& [name, known] : sections_) {
        if (name == section_name) {
            known = state;
            return;
        }
    }
    sections_.emplace_back(std::string(section_name), state);
}

// The empty check is needed because std::all_of is true for an empty range.
bool CheckApplicationStatus::all_succeeded() const {
    return !sections_.empty() &&
           std::all_of(sections_.begin(), sections_.end(),
                       [](const auto& section) { return section.second == State::SUCCEEDED; });
}

}  // namespace korvel
