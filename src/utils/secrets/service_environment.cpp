/*
 * Looks up a variable in the service manager's definition files by reading them directly. The
 * entry point picks a lookup by platform; the Linux one lists the unit's drop-in files, sorts
 * them, reads them line by line and cuts assignments into words by shell quoting. The first match
 * ends the search, so file order decides between duplicates. A file that cannot be read or is not
 * UTF-8 ends the search without a value, while a line with unbalanced quotes is merely skipped.
 */
#include "utils/secrets/service_environment.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "text/utf8.hpp"
#include "utils/platform/platform.hpp"
#include "utils/value_helpers.hpp"

namespace korvel {
// Quoted and plain pieces that touch build up one word in current, and only an unquoted blank ends
// it: a"b c"'d' gives the single word "ab cd".
std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    // Kept apart from current being empty, so that '' or "" still yields an empty word.
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(std::move(current));
            // The string may just have been moved from; clearing it puts it back in a known state
            // for the next word.
            current.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            current += text[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            // Single quotes take everything literally, backslashes included, up to the next single
            // quote.
            current.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Between double quotes a backslash escapes only a quote or another backslash; in
                // "a\n" it stays in the word, followed by the n.
                if (d == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    current += text[i + 1];
                    i += 2;
                    continue;
                }
                current += d;
                ++i;
            }
            if (!closed) return std::nullopt;
            in_word = true;
        } else {
            current += c;
            in_word = true;
            ++i;
        }
    }
    // The last word usually has no blank after it to push it.
    if (in_word) words.push_back(std::move(current));
    return words;
}

std::optional<std::string> get_service_environment_variable(std::string_view name) {
    if (platform::is_windows()) return get_service_environment_variable_windows(name);
    if (platform::is_linux()) return get_service_environment_variable_linux(name);
    return std::nullopt;
}

std::optional<std::string> get_service_environment_variable_windows(std::string_view, std::string_view) {
    // No registry on this platform.
    return std::nullopt;
}

std::optional<std::string> get_service_environment_variable_linux(std::string_view name, std::string_view unit_name,
                                                                  const std::filesystem::path& systemd_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dropin_dir = systemd_dir / (std::string(unit_name) + ".service.d");
    // The error_code overload makes a missing or unreadable directory an absent result instead of
    // an exception.
    if (!fs::is_directory(dropin_dir, ec)) return std::nullopt;

    std::vector<fs::path> files;
    // Stepping with increment(ec) avoids the exception that ++ could throw. A failed step also
    // ends the loop, so ec is tested again afterwards to tell an error from the real end.
    for (fs::directory_iterator it(dropin_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".conf") files.push_back(it->path());
    }
    if (ec) return std::nullopt;
    // Directory order is unspecified; sorting makes the first match repeatable, with "10-a.conf"
    // read before "20-b.conf".
    std::sort(files.begin(), files.end());

    static constexpr std::string_view prefix = "Environment=";
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream content;
        content << in.rdbuf();
        if (in.bad()) return std::nullopt;
        const std::string text = content.str();
        if (!is_valid_utf8(text)) return std::nullopt;

        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            auto trimmed = trim_blanks(line);
            if (!trimmed.starts_with(prefix)) continue;
            auto rest = trim_blanks(trimmed.substr(prefix.size()));
            if (rest.empty()) continue;
            auto words = split_shell_words(rest);
            if (!words) continue;
            for (const auto& word : *words) {
                // Splits at the first "=", so "OPTS=a=b" gives "a=b". "NAME=" returns an empty
                // string, not absent, and hides any later assignment of the same name.
                auto eq = word.find('=');
                if (eq == std::string::npos) continue;
                if (std::string_view(word).substr(0, eq) == name) return word.substr(eq + 1);
            }
        }
    }
    return std::nullopt;
}

}  // namespace korvel
