#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "exceptions/base_error.hpp"

namespace korvel {

/// Content of the legacy schedule file that is not a readable schedule.
KORVEL_DECLARE_ERROR(LegacyScheduleFormatError, BaseError);

/// Largest legacy schedule file that is read; a pickled pair is about 20 bytes.
inline constexpr std::size_t MAX_LEGACY_SCHEDULE_SIZE = 4096;

/// Reads the schedule that earlier releases pickled into "internal.pkl": a
/// pair (hour, minute). This is not a general unpickler: it knows only the
/// opcodes that a tuple or list of integers needs in protocols 0 to 5
/// (protocol and frame markers, the integer forms, tuples, lists, mark, memo
/// and stop). Every other opcode, above all those that name or call code
/// (GLOBAL, STACK_GLOBAL, REDUCE, BUILD, INST, OBJ, NEWOBJ, ...), a string,
/// a boolean, a container inside a container, damaged data and anything
/// after the stop opcode throw LegacyScheduleFormatError, as does a pair
/// whose hour is not 0 to 23 or whose minute is not 0 to 59.
///
/// Returns the pair; nothing when the file holds a well-formed value of
/// that kind that is not a pair (one integer, a triple).
std::optional<std::pair<int, int>> read_legacy_schedule(std::string_view bytes);

}  // namespace korvel
