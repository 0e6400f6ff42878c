/*
 * Prefixing escapes only the prefix and copies the stored text unchanged, so the block's own line
 * breaks survive.
 */
#include "logging/log_block.hpp"

#include "logging/log_escape.hpp"

namespace korvel {

LogBlock LogBlock::prefixed(std::string_view prefix) const {
    std::string text;
    text.reserve(prefix.size() + text_.size());
    append_log_escaped(text, prefix);
    text.append(text_);
    return LogBlock(std::move(text));
}

}  // namespace korvel
