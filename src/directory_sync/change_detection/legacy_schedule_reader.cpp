/*
 * Decodes a pickled pair of integers by running the few opcodes it can need on a small stack
 * machine. Reader walks the bytes once from front to back: integers, tuples and lists go on the
 * value stack, the mark stack remembers where an open group began, and the memo keeps values for
 * later fetches. read_legacy_schedule checks the size first, runs the Reader, and then judges the
 * shape and range of the single value left. Undecodable content ends in LegacyScheduleFormatError,
 * while a decoded value that is not a pair gives nullopt.
 */
#include "directory_sync/change_detection/legacy_schedule_reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace korvel {
namespace {

using Integers = std::vector<std::int64_t>;
// Holds only integers, so nesting cannot be represented. It is kept by value because no opcode
// changes a tuple once it is built.
struct Tuple {
    Integers items;
};
/// Lists are shared like the unpickler's objects: the memo and the stack
/// see the same list, and APPEND changes it for both.
struct List {
    std::shared_ptr<Integers> items;
};
using Value = std::variant<std::int64_t, Tuple, List>;

constexpr int HIGHEST_PROTOCOL = 5;

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // Runs opcodes until STOP returns or something fails. For (7, 30) in protocol 2 the bytes 80
    // 02 4b 07 4b 1e 86 71 00 2e mean: protocol 2, push 7, push 30, join the top two into a tuple,
    // store it as memo 0, stop.
    Value read() {
        while (true) {
            const std::size_t at = pos_;
            const auto opcode = static_cast<unsigned char>(take(1)[0]);
            switch (opcode) {
                case 0x80: {  // PROTO
                    const int version = static_cast<unsigned char>(take(1)[0]);
                    if (version > HIGHEST_PROTOCOL) fail("unsupported pickle protocol " + std::to_string(version));
                    break;
                }
                case 0x95:  // FRAME: a length prefix that changes nothing here
                    take(8);
                    break;
                case 'I': {
                    const std::string_view line = take_line();
                    // Protocols 0 and 1 write False and True as I00 and I01. The raw text has to
                    // be compared, since parse_decimal would turn them into plain 0 and 1.
                    if (line == "00" || line == "01") fail("a boolean where an integer was expected");
                    push(parse_decimal(line));
                    break;
                }
                case 'L': {
                    std::string_view line = take_line();
                    // Protocol 0 ends a long with the letter L, as in "7L"; a line without it is
                    // accepted as well.
                    if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
                    push(parse_decimal(line));
                    break;
                }
                case 'J':
                    // This four-byte form is signed, so ff ff ff ff is -1. The one-byte and
                    // two-byte forms below are unsigned.
                    push(little_endian(take(4), true));
                    break;
                case 'K':
                    push(little_endian(take(1), false));
                    break;
                case 'M':
                    push(little_endian(take(2), false));
                    break;
                case 0x8a:  // LONG1
                    push(long_value(static_cast<unsigned char>(take(1)[0])));
                    break;
                case 0x8b:  // LONG4
                    push(long_value(static_cast<std::size_t>(little_endian(take(4), false))));
                    break;
                case '(':  // MARK
                    marks_.push_back(stack_.size());
                    break;
                case ')':  // EMPTY_TUPLE
                    stack_.emplace_back(Tuple{});
                    break;
                case 't':  // TUPLE
                    stack_.emplace_back(Tuple{pop_to_mark()});
                    break;
                case 0x85:  // TUPLE1
                case 0x86:  // TUPLE2
                case 0x87:  // TUPLE3
                    // The opcode carries the item count: 0x86 - 0x84 = 2 for a pair.
                    stack_.emplace_back(Tuple{pop_integers(opcode - 0x84)});
                    break;
                case ']':  // EMPTY_LIST
                    stack_.emplace_back(List{std::make_shared<Integers>()});
                    break;
                case 'l':  // LIST
                    stack_.emplace_back(List{std::make_shared<Integers>(pop_to_mark())});
                    break;
                case 'a': {  // APPEND
                    // The item must come off the stack first, because top_list expects the list
                    // itself on top.
                    const Integers item = pop_integers(1);
                    top_list().push_back(item[0]);
                    break;
                }
                case 'e': {  // APPENDS
                    // Popping to the mark also closes it, which brings the list below the mark
                    // back within top_list's reach.
                    const Integers items = pop_to_mark();
                    Integers& list = top_list();
                    list.insert(list.end(), items.begin(), items.end());
                    break;
                }
                case 'p':  // PUT
                    put(static_cast<std::size_t>(parse_index(take_line())));
                    break;
                case 'q':  // BINPUT
                    put(static_cast<std::size_t>(little_endian(take(1), false)));
                    break;
                case 'r':  // LONG_BINPUT
                    put(static_cast<std::size_t>(little_endian(take(4), false)));
                    break;
                case 0x94:  // MEMOIZE
                    // The index is implicit: the number of entries so far, so the first value is
                    // stored under 0.
                    put(memo_.size());
                    break;
                case 'g':  // GET
                    get(static_cast<std::size_t>(parse_index(take_line())));
                    break;
                case 'h':  // BINGET
                    get(static_cast<std::size_t>(little_endian(take(1), false)));
                    break;
                case 'j':  // LONG_BINGET
                    get(static_cast<std::size_t>(little_endian(take(4), false)));
                    break;
                case '.':  // STOP
                    // STOP is accepted only as the last byte, with exactly one value left and no
                    // mark open.
                    if (pos_ != bytes_.size()) fail("data after the end of the pickle");
                    if (stack_.size() != 1 || !marks_.empty()) fail("an unbalanced pickle");
                    return stack_.back();
                default: {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02x", opcode);
                    fail(std::string("unsupported pickle opcode ") + hex + " at offset " + std::to_string(at));
                }
            }
        }
    }

private:
    [[noreturn]] static void fail(const std::string& why) {
        throw LegacyScheduleFormatError("unexpected content: " + why);
    }

    // Hands out the next `count` bytes and moves on. pos_ never passes the end, so the subtraction
    // cannot wrap, whereas pos_ + count could for a huge count.
    std::string_view take(std::size_t count) {
        if (bytes_.size() - pos_ < count) fail("the pickle ends too early");
        const auto part = bytes_.substr(pos_, count);
        pos_ += count;
        return part;
    }

    std::string_view take_line() {
        const auto end = bytes_.find('\n', pos_);
        if (end == std::string_view::npos) fail("the pickle ends too early");
        const auto line = bytes_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return line;
    }

    // from_chars takes a minus sign but no plus, hence the strip. The whole text must be consumed,
    // so "12x" fails, as does a value beyond int64.
    static std::int64_t parse_decimal(std::string_view text) {
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) fail("a malformed integer");
        return value;
    }

    static std::int64_t parse_index(std::string_view text) {
        const std::int64_t index = parse_decimal(text);
        if (index < 0) fail("a negative memo index");
        return index;
    }

    // Starts at the last byte, the most significant one: 2c 01 becomes 0x012c = 300. For a signed
    // value with its top bit set, the bits above are filled with ones, so a single ff becomes -1.
    // Eight bytes skip that step because shifting by 64 is undefined; the final cast already gives
    // the sign.
    static std::int64_t little_endian(std::string_view bytes, bool is_signed) {
        std::uint64_t value = 0;
        for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
        const unsigned bits = static_cast<unsigned>(bytes.size() * 8);
        if (is_signed && bits < 64 && (value >> (bits - 1)) & 1) value |= ~std::uint64_t{0} << bits;
        return static_cast<std::int64_t>(value);
    }

    std::int64_t long_value(std::size_t length) {
        if (length > 8) fail("an integer too large for a schedule");
        // Zero is encoded with no bytes at all. Returning here also keeps little_endian from
        // computing a shift of bits - 1 with bits at 0.
        if (length == 0) return 0;
        return little_endian(take(length), true);
    }

    void push(std::int64_t value) { stack_.emplace_back(value); }

    // Takes the top `count` integers in the order they were pushed. Values below the innermost
    // open mark are out of reach: with a mark at 1 and two values on the stack, asking for two
    // fails because 2 < 1 + 2.
    Integers pop_integers(std::size_t count) {
        const std::size_t floor = marks_.empty() ? 0 : marks_.back();
        if (stack_.size() < floor + count) fail("a stack underflow");
        Integers items;
        for (std::size_t i = stack_.size() - count; i < stack_.size(); ++i) items.push_back(integer_item(stack_[i]));
        stack_.resize(stack_.size() - count);
        return items;
    }

    // Takes everything pushed since the innermost mark, possibly nothing, and closes that mark.
    Integers pop_to_mark() {
        if (marks_.empty()) fail("a missing mark");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        Integers items;
        for (std::size_t i = mark; i < stack_.size(); ++i) items.push_back(integer_item(stack_[i]));
        stack_.resize(mark);
        return items;
    }

    static std::int64_t integer_item(const Value& value) {
        if (!std::holds_alternative<std::int64_t>(value)) fail("a container inside a container");
        return std::get<std::int64_t>(value);
    }

    // The reference points into the shared list, so an append through it also shows in a memo
    // entry for the same list.
    Integers& top_list() {
        const std::size_t floor = marks_.empty() ? 0 : marks_.back();
        if (stack_.size() <= floor || !std::holds_alternative<List>(stack_.back())) fail("an append to a non-list");
        return *std::get<List>(stack_.back()).items;
    }

    // Copies the top value without popping it; for a list this copies the pointer, not the items.
    // Storing again under the same index replaces the entry.
    void put(std::size_t index) {
        if (stack_.empty()) fail("a memo store with an empty stack");
        if (index > MAX_LEGACY_SCHEDULE_SIZE) fail("a memo index out of range");
        memo_[index] = stack_.back();
    }

    void get(std::size_t index) {
        const auto found = memo_.find(index);
        if (found == memo_.end()) fail("a memo entry that was never stored");
        stack_.push_back(found->second);
    }

    // Only a view: the caller's bytes must outlive the Reader.
    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::vector<Value> stack_;
    // Stack sizes at each open MARK, innermost last. Pops stop at the last one, so none of them
    // ever exceeds stack_.size().
    std::vector<std::size_t> marks_;
    std::map<std::size_t, Value> memo_;
};

}  // namespace

std::optional<std::pair<int, int>> read_legacy_schedule(std::string_view bytes) {
    if (bytes.size() > MAX_LEGACY_SCHEDULE_SIZE) {
        throw LegacyScheduleFormatError("unexpected content: the file is larger than " +
                                        std::to_string(MAX_LEGACY_SCHEDULE_SIZE) + " bytes");
    }
    if (bytes.empty()) throw LegacyScheduleFormatError("unexpected content: the file is empty");
    const Value value = Reader(bytes).read();
    // Points into `value`, which therefore has to stay alive until the pair is read. It remains
    // null for a lone integer.
    const Integers* items = nullptr;
    if (const auto* tuple = std::get_if<Tuple>(&value)) items = &tuple->items;
    if (const auto* list = std::get_if<List>(&value)) items = list->items.get();
    if (!items || items->size() != 2) return std::nullopt;
    const std::int64_t hour = (*items)[0];
    const std::int64_t minute = (*items)[1];
    // Checked while still 64 bits wide, so that a huge number cannot be cut down to a plausible
    // hour or minute by the casts below.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        throw LegacyScheduleFormatError("unexpected content: (" + std::to_string(hour) + ", " +
                                        std::to_string(minute) + ") is not a time of day");
    }
    return std::pair<int, int>(static_cast<int>(hour), static_cast<int>(minute));
}

}  // namespace korvel
