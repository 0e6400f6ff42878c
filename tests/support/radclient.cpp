/*
 * Runs the radclient program for one request and turns what it prints into a RadclientReply.
 * radclient_login builds the attribute text with radclient_quoted and passes it to radclient,
 * which feeds it to the program's standard input and parses the output line by line.
 * unquote_radius_value undoes the quoting of printed strings, while the two hex functions convert
 * between raw octets and the "0x..." form.
 */
#include "support/radclient.hpp"

#include <sstream>

#include "support/process.hpp"

namespace korvel::test {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<std::string> RadclientReply::values(std::string_view name) const { return values_of(attributes, name); }

std::optional<std::string> RadclientReply::first(std::string_view name) const { return first_of(attributes, name); }

std::optional<std::string> RadclientReply::first_sent(std::string_view name) const { return first_of(sent, name); }

bool radclient_installed() { return run_process({"sh", "-c", "command -v radclient"}).exit_status == 0; }

RadclientReply radclient(std::uint16_t port, const std::string& attributes, const RadclientOptions& options) {
    std::vector<std::string> argv = {
        "radclient", "-x", "-r", std::to_string(options.retries), "-t", std::to_string(options.timeout.count())};
    if (options.dictionary_dir) argv.insert(argv.end(), {"-d", options.dictionary_dir->string()});
    argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "auth", options.secret});
    ProcessOptions process_options;
    process_options.stdin_text = attributes + "\n";
    // Leaves radclient time to give up by itself before it is killed: a timeout of 3 seconds and 2
    // transmissions allow 3 * 2 + 10 = 16 seconds.
    const auto limit = options.timeout * std::max(1, options.retries) + std::chrono::seconds(10);
    const auto result =
        run_process(argv, std::chrono::duration_cast<std::chrono::milliseconds>(limit), process_options);

    RadclientReply reply;
    reply.output = result.out + result.err;
    // "Sent ..." and "Received ..." lines, each followed by its attributes,
    // one per line after a tab
    std::istringstream lines(result.out);
    std::string line;
    RadiusAttributeList* block = nullptr;
    while (std::getline(lines, line)) {
        if (line.starts_with("Sent ")) {
            // Each new block replaces the earlier one, so after a retransmission only the last
            // request remains.
            reply.sent.clear();
            block = &reply.sent;
        } else if (line.starts_with("Received ")) {
            // "Received " is 9 characters long, so "Received Access-Accept Id 5" yields the word
            // from position 9 to the next space, "Access-Accept".
            const auto end = line.find(' ', 9);
            reply.code = line.substr(9, end == std::string::npos ? std::string::npos : end - 9);
            reply.attributes.clear();
            block = &reply.attributes;
        } else if (block != nullptr && line.starts_with("\t")) {
            // A tab, then name and value: "User-Name = "u"" is stored as User-Name and u. A line
            // without " = " is skipped but does not end the block.
            const auto equals = line.find(" = ");
            if (equals == std::string::npos) continue;
            block->emplace_back(line.substr(1, equals - 1), unquote_radius_value(line.substr(equals + 3)));
        } else {
            block = nullptr;
        }
    }
    return reply;
}

RadclientReply radclient_login(std::uint16_t port, const std::string& secret, const std::string& user,
                               const std::string& password, std::chrono::seconds wait) {
    RadclientOptions options;
    options.secret = secret;
    options.timeout = wait;
    // The zero value only asks for the attribute; radclient computes the real
    // Message-Authenticator when it signs the packet.
    return radclient(port,
                     "User-Name = " + radclient_quoted(user) + ", User-Password = " + radclient_quoted(password) +
                         ", Message-Authenticator = 0x00",
                     options);
}

std::string unquote_radius_value(const std::string& value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        const char c = value[i];
        // A backslash right before the closing quote has nothing to escape and is kept as it
        // stands.
        if (c != '\\' || i + 2 >= value.size()) {
            out += c;
            continue;
        }
        const char next = value[++i];
        if (next == 'n') {
            out += '\n';
        } else if (next == 'r') {
            out += '\r';
        } else if (next == 't') {
            out += '\t';
        } else if (next >= '0' && next <= '7' && i + 3 < value.size()) {
            // three octal digits
            out += static_cast<char>(std::stoi(value.substr(i, 3), nullptr, 8));
            // i is at the first octal digit; this skips the second and the loop's own step passes
            // the third. "\101" thus becomes "A".
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

std::string radclient_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Only the quote and the backslash are escaped; other characters, line breaks included,
        // pass through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string to_hex_octets(std::string_view octets) {
    static const char* const DIGITS = "0123456789abcdef";
    std::string out = "0x";
    // unsigned char keeps octets above 0x7f from turning negative, which would index outside
    // DIGITS.
    for (const unsigned char c : octets) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 0x0f];
    }
    return out;
}

std::string from_hex_octets(std::string_view hex) {
    // The prefix is two characters, so an even total size means whole pairs of digits. One bad
    // digit later discards the entire result, and a bare "0x" also gives an empty string.
    if (!hex.starts_with("0x") || hex.size() % 2 != 0) return {};
    std::string out;
    for (std::size_t i = 2; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

}  // namespace korvel::test
