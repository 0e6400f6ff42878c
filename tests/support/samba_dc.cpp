/*
 * Runs a Samba Active Directory domain controller on a loopback address for tests. The domain is
 * provisioned once into a cached template; a SambaDc copies that to an instance directory, writes
 * its smb.conf, starts Samba, waits until ldap and ldaps both answer, and loads users and groups
 * as LDIF. A machine-wide file lock lets one instance run at a time, and a second lock guards the
 * template; where both are held, the machine-wide one is taken first. Teardown ends Samba, then
 * removes the directory, and releases the lock last.
 */
#include "support/samba_dc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Changes whenever the template's content or layout changes, so that an
/// older template is not reused.
constexpr const char* TEMPLATE_FORMAT = "korvel samba dc template 1";
/// How long a domain controller may wait for the one before it.
constexpr auto LOCK_WAIT = 10min;
// Covers the whole wait in launch_: the ldap answer, the certificate and the ldaps answer
// together.
constexpr auto START_LIMIT = WAIT_LIMIT;
// The time Samba gets between SIGTERM and the SIGKILL that terminate_ sends to its whole process
// group.
constexpr auto STOP_LIMIT = 15s;
/// Samba ends itself after this long, should every other stop fail.
constexpr int MAXIMUM_RUNTIME_SECONDS = 5400;
/// Samba makes its TLS certificates valid for about two years; a template
/// keeps them for one.
constexpr auto TEMPLATE_TLS_AGE = std::chrono::hours(24 * 365);

// unbindable_port tries each of these before Samba starts. Those below 1024 usually need a
// privilege to bind, which is what its EACCES message is about.
constexpr std::array<std::uint16_t, 6> TCP_PORTS = {88, 389, 464, 636, 3268, 3269};
constexpr std::array<std::uint16_t, 3> UDP_PORTS = {88, 389, 464};
// These count as a set: has_tls_files wants all three, and configure_ clears an incomplete set so
// that Samba makes a new one.
constexpr std::array<const char*, 3> TLS_FILES = {"ca.pem", "cert.pem", "key.pem"};

// True while a SambaDc exists here. Two descriptors of one process also conflict under flock, so
// without this flag a second object would wait out LOCK_WAIT on the first one's lock instead of
// failing at once.
std::atomic<bool> one_in_this_process{false};

// Searches PATH and then the sbin directories, which an ordinary user's PATH may lack. Empty PATH
// entries are skipped, not taken as the current directory.
std::optional<fs::path> find_program(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    path += ":/usr/sbin:/sbin";
    std::size_t begin = 0;
    // The last entry has no colon after it, so end is cut to path.size() and begin passes it,
    // which ends the loop. For "/a:/b", begin goes 0, 3, 6 and the size is 5.
    while (begin <= path.size()) {
        const auto end = std::min(path.find(':', begin), path.size());
        if (end > begin) {
            const fs::path candidate = fs::path(path.substr(begin, end - begin)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        begin = end + 1;
    }
    return std::nullopt;
}

// For callers that cannot go on without the program; unavailable_reason asks find_program itself,
// so that it can return a reason instead of throwing.
fs::path program(const std::string& name) {
    auto found = find_program(name);
    if (!found) throw std::runtime_error(name + " is not installed");
    return *found;
}

// 64-bit FNV-1a as 16 hex digits, zero-padded so that the length is fixed. It names template
// directories and is no cryptographic hash.
std::string fnv1a_hex(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Unsigned, since a negative char would be sign-extended and flip the upper bits of the hash
    // as well.
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

std::string base64(const std::string& bytes) {
    // Four characters for every three octets begun, plus one for the NUL that EVP_EncodeBlock
    // writes. 32 octets give 4 * 11 + 1 = 45, and the resize below drops the NUL to leave 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

/// UTF-8 to UTF-16LE, as unicodePwd wants it.
std::string utf16le(const std::string& utf8) {
    std::string out;
    // Writes one 16-bit unit, low octet first. Callers keep the unit below 0x10000.
    auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<char>(unit & 0xff));
        out.push_back(static_cast<char>(unit >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The leading bits of the first octet give the sequence length. 0 marks a continuation
        // octet or an invalid lead, and is refused together with a sequence that the end of the
        // text cuts off.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > utf8.size()) throw std::invalid_argument("password is not UTF-8");
        // The mask drops the length bits of the lead: 0x7f >> 2 = 0x1f keeps five bits, 0x7f >> 4
        // = 0x07 keeps three. Each continuation octet then adds six.
        std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xc0) != 0x80) throw std::invalid_argument("password is not UTF-8");
            code = (code << 6) | (next & 0x3f);
        }
        i += length;
        if (code >= 0x10000) {
            // Code points beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600, whose
            // upper ten bits are 0x3D and lower ten 0x200, so the units are 0xD83D and 0xDE00.
            code -= 0x10000;
            put(0xd800 + (code >> 10));
            put(0xdc00 + (code & 0x3ff));
        } else {
            put(code);
        }
    }
    return out;
}

/// One "name: value" LDIF line; base64 ("name:: ...") when the value is not
/// an LDIF safe string or ends with a space.
std::string ldif_line(const std::string& name, const std::string& value) {
    // The empty test comes first because front() and back() need at least one character. An empty
    // value is written plainly.
    bool safe = value.empty() || (value.front() != ' ' && value.front() != ':' && value.front() != '<' &&
                                  value.back() != ' ');
    for (const unsigned char c : value) {
        // A line break would end the LDIF line early and let the rest of the value be read as
        // another line. Octets from 0x80 up are outside the safe set, so any non-ASCII name goes
        // out as base64.
        if (c == 0 || c == '\n' || c == '\r' || c >= 0x80) safe = false;
    }
    return safe ? name + ": " + value + "\n" : name + ":: " + base64(value) + "\n";
}

/// `value` as an RDN attribute value (RFC 4514).
std::string escape_dn_value(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // strchr also finds the NUL that ends its list, so a NUL in the value has to be excluded
        // here; it gets its own escape below.
        const bool special = std::strchr(",+\"\\<>;=", c) != nullptr && c != '\0';
        const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (c == '\0') {
            out += "\\00";
        } else {
            if (special || edge) out += '\\';
            out += c;
        }
    }
    return out;
}

// The name is escaped, but parent_dn is taken as a finished DN. "Doe, Jane" without a parent gives
// "CN=Doe\, Jane,CN=Users," followed by BASE_DN.
std::string entry_dn(const std::string& cn, const std::string& parent_dn) {
    return "CN=" + escape_dn_value(cn) + "," + (parent_dn.empty() ? std::string("CN=Users,") + SambaDc::BASE_DN : parent_dn);
}

/// An exclusive flock on a file, held until the object goes.
class FileLock {
public:
    /// Waits up to `limit` for the lock; absent when it stayed taken.
    static std::unique_ptr<FileLock> acquire(const fs::path& path, std::chrono::milliseconds limit) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // flock works on a read-only descriptor too, so a lock file that this user may read but
        // not write still serves.
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
        // others' domain controllers wait on the same file
        ::fchmod(fd, 0666);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polled without blocking, because a blocking flock has no time limit. The deadline is
        // looked at after a failed try, so a limit of 0 means exactly one attempt.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                // Saved because close() may overwrite errno before the message is built.
                const int error = errno;
                ::close(fd);
                throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(error));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                return nullptr;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::unique_ptr<FileLock>(new FileLock(fd));
    }
    // The lock goes with its open file, so closing is enough. O_CLOEXEC keeps programs started
    // meanwhile from inheriting the descriptor and holding the lock on. The file itself stays on
    // disk.
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

/// Where templates and instances live: a directory of the current user's
/// own below the system's temporary directory.
fs::path cache_root() {
    const fs::path root = fs::temp_directory_path() / ("korvel-samba-dc-" + std::to_string(::geteuid()));
    // An existing directory is the normal case after the first run, so EEXIST passes and the check
    // below decides whether that directory can be used.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make " + root.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link of this name is refused even when it leads
    // to a directory of this user.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::runtime_error(root.string() + " is not a directory of the current user");
    }
    ::chmod(root.c_str(), 0700);
    return root;
}

// This lock is one per user, like the cache it lies in. It is apart from lock_path(), so a
// template can be made while another process's domain controller runs.
fs::path template_lock_path(const fs::path& root) { return root / "template.lock"; }

/// What a template depends on besides this file: the Samba version and the
/// provisioning command.
std::vector<std::string> provision_args(const fs::path& dir) {
    return {"domain",
            "provision",
            "-s",
            (dir / "etc" / "smb.conf").string(),
            "--targetdir=" + dir.string(),
            std::string("--realm=") + SambaDc::REALM,
            std::string("--domain=") + SambaDc::NETBIOS_DOMAIN,
            "--host-name=dc1",
            std::string("--host-ip=") + SambaDc::HOST,
            "--server-role=dc",
            "--dns-backend=NONE",
            std::string("--adminpass=") + SambaDc::ADMIN_PASSWORD,
            std::string("--option=interfaces=") + SambaDc::HOST + "/8",
            "--option=bind interfaces only=yes"};
}

std::string template_key() {
    std::string input = TEMPLATE_FORMAT;
    input += "\n" + run_process({program("samba").string(), "-V"}, 10s).out;
    // The placeholder stands for the directory, so the key depends on the options alone and not on
    // where a template is built.
    for (const auto& arg : provision_args("@DIR@")) input += "\n" + arg;
    return fnv1a_hex(input);
}

bool has_tls_files(const fs::path& tls_dir) {
    for (const char* name : TLS_FILES) {
        if (!fs::exists(tls_dir / name)) return false;
    }
    return true;
}

/// A provisioned domain to copy: made once (under its own lock) and kept
/// while its key stays the same. Absent with `error` set when provisioning
/// fails.
std::optional<fs::path> ensure_template(std::string& error) {
    // Exceptions from the steps below end up as error text, so a caller sees either a path or a
    // reason.
    try {
        const fs::path root = cache_root();
        // Held until the function returns: of several processes starting together one provisions,
        // and the others then find its result. It is free again afterwards, so the constructor
        // takes it anew for copying.
        const auto lock = FileLock::acquire(template_lock_path(root), LOCK_WAIT);
        if (!lock) {
            error = "another process has been provisioning the domain for too long";
            return std::nullopt;
        }
        const fs::path dir = root / ("template-" + template_key());
        // This marker is written after the last provisioning step, so a directory without it is
        // not used as a template.
        if (fs::exists(dir / "complete")) {
            const fs::path tls = dir / "private" / "tls";
            std::error_code ec;
            const auto made = fs::last_write_time(tls / "cert.pem", ec);
            // Without cert.pem the time cannot be read and there is nothing to age. Once the files
            // are removed, the next instance lets Samba make new ones, and the constructor copies
            // those back here.
            if (!ec && fs::file_time_type::clock::now() - made > TEMPLATE_TLS_AGE) {
                for (const char* name : TLS_FILES) fs::remove(tls / name, ec);
            }
            return dir;
        }
        // a process that died while provisioning left its work behind
        for (const auto& entry : fs::directory_iterator(root)) {
            if (entry.path().filename().string().starts_with("staging-")) fs::remove_all(entry.path());
        }
        const fs::path staging = root / ("staging-" + std::to_string(::getpid()));
        fs::create_directories(staging / "etc");
        // an empty smb.conf of its own keeps the machine's out of the domain
        std::ofstream(staging / "etc" / "smb.conf").close();
        // Runs samba-tool with at least two arguments, since the message quotes the first two. On
        // failure it fills the caller's error and returns false.
        const auto run = [&](const std::vector<std::string>& args) {
            std::vector<std::string> argv = {program("samba-tool").string()};
            argv.insert(argv.end(), args.begin(), args.end());
            auto result = run_process(argv, 300s);
            if (result.exit_status == 0) return true;
            error = "samba-tool " + args[0] + " " + args[1] + " ended with " + std::to_string(result.exit_status) +
                    (result.timed_out ? " (timed out)" : "") + ":\n" + result.out + result.err;
            return false;
        };
        // passwords never expire, and may change at once
        const bool made = run(provision_args(staging)) &&
                          run({"domain", "passwordsettings", "set", "--max-pwd-age=0", "--min-pwd-age=0", "-s",
                               (staging / "etc" / "smb.conf").string(), "-H",
                               (staging / "private" / "sam.ldb").string()});
        // The second command is skipped when the first fails, so error describes the step that
        // went wrong.
        if (!made) {
            fs::remove_all(staging);
            return std::nullopt;
        }
        std::ofstream(staging / "complete") << TEMPLATE_FORMAT << "\n";
        // rename cannot replace a directory that has content, so a leftover of this name goes
        // first. Staging lies in the same root, which lets the finished template appear under its
        // final name in one step.
        fs::remove_all(dir);
        fs::rename(staging, dir);
        return dir;
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

/// A port of 127.0.0.2 that Samba could not bind, and why.
std::optional<std::string> unbindable_port() {
    // Binds a socket to the port and closes it at once. Absent means that the bind worked;
    // otherwise the text names the address, the protocol and the cause.
    const auto probe = [](int type, std::uint16_t port) -> std::optional<std::string> {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
        if (type == SOCK_STREAM) {
            // connections of an earlier DC in TIME_WAIT do not count
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, SambaDc::HOST, &addr.sin_addr);
        const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Read before close(), which may change errno.
        const int error = errno;
        ::close(fd);
        if (rc == 0) return std::nullopt;
        const std::string where = std::string(SambaDc::HOST) + ":" + std::to_string(port) +
                                  (type == SOCK_STREAM ? "/tcp" : "/udp");
        if (error == EADDRINUSE) return where + " is in use by another program";
        if (error == EACCES) return "binding " + where + " needs root (or CAP_NET_BIND_SERVICE)";
        return "cannot bind " + where + ": " + std::strerror(error);
    };
    // The first port that fails gives the reason, and later ones are not tried. 88, 389 and 464
    // are probed for TCP and again for UDP, as the two can be taken independently.
    for (const auto port : TCP_PORTS) {
        if (auto reason = probe(SOCK_STREAM, port)) return reason;
    }
    for (const auto port : UDP_PORTS) {
        if (auto reason = probe(SOCK_DGRAM, port)) return reason;
    }
    return std::nullopt;
}

/// "sha256:<base64>" of the public key of the PEM certificate at `path`;
/// empty when it cannot be read (yet).
std::string peer_key_hash(const fs::path& path) {
    const std::string pem = read_file(path);
    // The BIO reads straight from pem without copying it, so pem has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // During startup the file may be missing or half written; the empty result makes the wait loop
    // of launch_ try again.
    if (cert == nullptr) return "";
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, which is why OPENSSL_free follows. The key
    // pointer belongs to cert, so cert is freed after the encoding. The hash covers the encoded
    // public key and not the rest of the certificate.
    const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    X509_free(cert);
    if (length <= 0) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return "sha256:" + base64(std::string(reinterpret_cast<char*>(digest), digest_length));
}

void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the permissions change.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, perms);
}

}  // namespace

struct SambaDc::Lock {
    std::unique_ptr<FileLock> file;
};

// The same path for every user and whatever TMPDIR says, unlike cache_root(), because the ports it
// stands for belong to the whole machine.
fs::path SambaDc::lock_path() { return "/tmp/korvel-samba-dc.lock"; }

std::optional<std::string> SambaDc::unavailable_reason() {
    // Worked out once per process; later calls return the first result even if a port or program
    // has changed since.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        for (const char* name : {"samba", "samba-tool", "ldapsearch", "ldapmodify"}) {
            if (!find_program(name)) {
                return std::string(name) + " is not installed (scripts/setup.sh installs Samba's AD DC and "
                                           "OpenLDAP's client programs)";
            }
        }
        // While another process's DC runs, the ports are rightly taken.
        try {
            // A single try without waiting. When the lock is taken the probe is skipped, and the
            // lock is released at the end of this block, before provisioning begins.
            if (const auto lock = FileLock::acquire(lock_path(), 0ms)) {
                if (auto reason = unbindable_port()) return reason;
            }
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        std::string error;
        // Provisions here if need be, so the first caller bears that cost and a SambaDc made later
        // finds the template ready.
        if (!ensure_template(error)) return "provisioning the domain failed: " + error;
        return std::nullopt;
    }();
    return reason;
}

SambaDc::SambaDc(SambaDcOptions options) : options_(std::move(options)) {
    // Stands before the try block, so this throw does not reach the handler that would clear the
    // flag of the object that already exists.
    if (one_in_this_process.exchange(true)) {
        throw std::runtime_error("a SambaDc exists already in this process; the ports allow one at a time");
    }
    try {
        lock_ = std::make_unique<Lock>(Lock{FileLock::acquire(lock_path(), LOCK_WAIT)});
        if (!lock_->file) throw std::runtime_error("another Samba DC has held " + lock_path().string() + " for too long");
        const fs::path root = cache_root();
        // With the lock held no DC runs: what instances there are, a process
        // that died left behind.
        for (const auto& entry : fs::directory_iterator(root)) {
            if (entry.path().filename().string().starts_with("instance-")) fs::remove_all(entry.path());
        }
        std::string error;
        auto made = ensure_template(error);
        if (!made) throw std::runtime_error("provisioning the domain failed: " + error);
        template_dir_ = *made;
        // Probed once the lock is held, so another process's domain controller is waited for and
        // not reported as a port in use.
        if (auto reason = unbindable_port()) throw std::runtime_error(*reason);

        std::string pattern = (root / "instance-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string itself. dir_ is set after it succeeds, so the
        // handler below removes nothing when no directory was made.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        {
            // Held for the copy, as another process may meanwhile drop aged TLS files from the
            // template or add new ones.
            const auto template_lock = FileLock::acquire(template_lock_path(root), LOCK_WAIT);
            if (!template_lock) throw std::runtime_error("another process has held the template for too long");
            fs::copy(template_dir_, dir_, fs::copy_options::recursive);
        }
        configure_();
        launch_();

        // Samba made its TLS key at this first start: later DCs reuse it.
        const fs::path tls = dir_ / "private" / "tls";
        const fs::path kept = template_dir_ / "private" / "tls";
        // Certificates made for particular alternative names belong to this instance and are not
        // kept. Otherwise the files go back when the template lacks a full set and Samba has made
        // one.
        if (options_.tls_subject_alt_names.empty() && !has_tls_files(kept) && has_tls_files(tls)) {
            const auto template_lock = FileLock::acquire(template_lock_path(root), LOCK_WAIT);
            if (!template_lock) throw std::runtime_error("another process has held the template for too long");
            fs::create_directories(kept);
            // the certificate last: a template is complete with all three
            for (const char* name : {"key.pem", "ca.pem", "cert.pem"}) {
                // Copied under another name and then renamed, so a file that has_tls_files finds
                // under its final name is whole.
                fs::copy_file(tls / name, kept / (std::string(name) + ".new"), fs::copy_options::overwrite_existing);
                fs::rename(kept / (std::string(name) + ".new"), kept / name);
            }
        }
        if (!options_.users.empty() || !options_.groups.empty()) add(options_.users, options_.groups);
    } catch (...) {
        // The destructor does not run when the constructor throws, so its work is done here. Samba
        // has to be gone before its directory is removed, and both before the lock is released, as
        // the next holder deletes leftover instances and needs the ports.
        terminate_();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
        lock_.reset();
        one_in_this_process = false;
        throw;
    }
}

SambaDc::~SambaDc() {
    // Same order as in the constructor's handler: process, directory, lock, flag.
    terminate_();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    lock_.reset();
    one_in_this_process = false;
}

void SambaDc::configure_() {
    for (const char* sub : {"run", "log", "cache", "usershares"}) fs::create_directories(dir_ / sub);
    const fs::path tls = dir_ / "private" / "tls";
    fs::create_directories(tls);
    if (!options_.tls_subject_alt_names.empty()) {
        std::string sans;
        // Joins the names with commas: "x" and "y" become "x,y".
        for (const auto& name : options_.tls_subject_alt_names) sans += (sans.empty() ? "" : ",") + name;
        const TestPki pki = make_test_pki(sans);
        write_file(tls / "ca.pem", pki.ca_cert, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                    fs::perms::others_read);
        write_file(tls / "cert.pem", pki.server_cert,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        // Samba refuses a key that others may read
        write_file(tls / "key.pem", pki.server_key, fs::perms::owner_read | fs::perms::owner_write);
    } else if (!has_tls_files(tls)) {
        // Samba makes all three when the CA is missing
        std::error_code ec;
        for (const char* name : TLS_FILES) fs::remove(tls / name, ec);
    }
    // The path is known in both branches, but where Samba makes the files, the CA appears during
    // launch_.
    ca_cert_path_ = tls / "ca.pem";

    const std::string d = dir_.string();
    std::string conf = "# written by the test fixture; the domain was provisioned from a template\n[global]\n";
    // The directories all lie in dir_, so an instance works on its own copy and leaves nothing
    // behind once that is removed. Samba is bound to HOST, the address that unbindable_port
    // probed.
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"netbios name", "DC1"},
        {"realm", REALM},
        {"workgroup", NETBIOS_DOMAIN},
        {"server role", "active directory domain controller"},
        {"server services", "ldap, cldap, kdc"},
        {"interfaces", std::string(HOST) + "/8"},
        {"bind interfaces only", "yes"},
        {"ldap server require strong auth", options_.require_strong_auth ? "yes" : "no"},
        {"tls enabled", "yes"},
        {"private dir", d + "/private"},
        {"lock directory", d},
        {"state directory", d + "/state"},
        {"cache directory", d + "/cache"},
        {"binddns dir", d + "/bind-dns"},
        {"pid directory", d + "/run"},
        {"ncalrpc dir", d + "/run/ncalrpc"},
        {"winbindd socket directory", d + "/run/winbindd"},
        {"ntp signd socket directory", d + "/run/ntp_signd"},
        {"usershare path", d + "/usershares"},
        {"smb passwd file", d + "/private/smbpasswd"},
        {"logging", "file"},
        {"log file", d + "/log/log.%m"},
        {"panic action", ""},
        {"load printers", "no"},
        {"printing", "bsd"},
        {"printcap name", "/dev/null"},
        {"disable spoolss", "yes"},
        {"unix password sync", "no"},
        {"pam password change", "no"},
    };
    for (const auto& [name, value] : settings) conf += "\t" + name + " = " + value + "\n";
    write_file(smb_conf_path(), conf,
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Starts Samba and returns once it answers on both URLs, or throws with the log. process_ has to
// be empty: the constructor calls this once, and start() checks first.
void SambaDc::launch_() {
    std::vector<std::string> argv;
    // Samba goes with the test that started it, even when the test dies.
    if (auto setpriv = find_program("setpriv")) argv = {setpriv->string(), "--pdeathsig", "KILL", "--"};
    // setpriv replaces itself with the program after "--", and -F keeps Samba in the foreground,
    // so the pid of process_ is Samba's own with or without setpriv.
    argv.insert(argv.end(), {program("samba").string(), "-s", smb_conf_path().string(), "-F", "--debug-stdout",
                             "--debuglevel=" + std::to_string(options_.log_level),
                             options_.single_process ? "--model=single" : "--model=prefork",
                             "--maximum-runtime=" + std::to_string(MAXIMUM_RUNTIME_SECONDS)});
    process_ = std::make_unique<BackgroundProcess>(argv);
    paused_ = false;

    // Reads the root entry (empty base, base scope) without logging in, so it succeeds before any
    // user has been added. Exit status 0 counts as an answer.
    const auto answers = [this](const std::string& url, const std::map<std::string, std::string>& env) {
        ProcessOptions options;
        options.env = env;
        return run_process({program("ldapsearch").string(), "-x", "-LLL", "-o", "nettimeout=2", "-H", url, "-s", "base",
                            "-b", "", "dnsHostName"},
                           5s, options)
                   .exit_status == 0;
    };
    bool exited = false;
    bool plain = false;
    const bool ready = wait_until(
        [&] {
            // Returning true ends the wait at once instead of at the limit; exited then tells this
            // case from a real start.
            if (process_->wait(0ms).has_value()) {
                exited = true;
                return true;
            }
            // Once ldap has answered it is not asked again, and later rounds go straight to the
            // certificate and ldaps.
            plain = plain || answers(url(), {});
            if (!plain) return false;
            // the certificate is there once the ldap server is
            if (peer_key_hash_.empty()) peer_key_hash_ = peer_key_hash(server_cert_path());
            // The ldaps query uses the hash just read, so being ready also proves that the server
            // holds that key. The hash is kept across stop() and start(), as the certificate stays
            // in dir_.
            return !peer_key_hash_.empty() && answers(ldaps_url(), ldap_client_env());
        },
        START_LIMIT);
    // terminate_ moves the output of the process to earlier_output_, so log() still has it for the
    // message. The constructor's handler then finds no process and does nothing more there.
    if (!ready || exited) {
        const std::string why = exited ? "Samba ended" : "Samba did not answer on ldap:// and ldaps:// in time";
        terminate_();
        throw std::runtime_error(why + ":\n" + log());
    }
}

// Ends Samba and keeps its output; without a process it does nothing, so it may be called
// repeatedly.
void SambaDc::terminate_() {
    if (!process_) return;
    const int pid = process_->pid();
    // A stopped process does not act on SIGTERM until it is continued. The negative pid addresses
    // the whole process group, which Samba's first process leads.
    if (paused_) ::kill(-pid, SIGCONT);
    paused_ = false;
    ::kill(pid, SIGTERM);
    // Wait without reaping: the leader's zombie keeps its process group id
    // ours until what is left of the group has been killed.
    const auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the zombie in place. While the process still runs, WNOHANG returns 0 with
        // si_pid left at 0, which is why info is cleared in each round.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid, SIGKILL);
    // This reaps the leader, which is in order now that the group has been signalled by its id.
    process_->wait(5s);
    // prefork children go with the group kill; let them be gone, so that a
    // next DC finds nothing of this one
    wait_until([pid] { return ::kill(-pid, 0) != 0; }, 5s);
    // Taken after the process has ended and before its object goes, so log() covers earlier runs
    // as well after a restart.
    earlier_output_ += process_->out() + process_->err();
    process_.reset();
}

std::string SambaDc::url() const { return std::string("ldap://") + HOST; }

std::string SambaDc::ldaps_url() const { return std::string("ldaps://") + HOST; }

fs::path SambaDc::server_cert_path() const { return dir_ / "private" / "tls" / "cert.pem"; }

// The hash is empty until launch_ has read the certificate, so the map is complete after the first
// successful start. Both the readiness check and apply_ldif pass it to the client programs.
std::map<std::string, std::string> SambaDc::ldap_client_env() const {
    return {{"LDAPTLS_CACERT", ca_cert_path_.string()},
            {"LDAPTLS_REQCERT", "never"},
            {"LDAPTLS_PEERKEY_HASH", peer_key_hash_}};
}

fs::path SambaDc::smb_conf_path() const { return dir_ / "etc" / "smb.conf"; }

// -1 after stop(), and a new value after start(), so a caller should not keep it across a restart.
int SambaDc::pid() const { return process_ ? process_->pid() : -1; }

std::string SambaDc::log() const {
    std::string out = earlier_output_;
    if (process_) out += process_->out() + process_->err();
    std::error_code ec;
    // With the error code a missing log directory gives no entries instead of an exception, so the
    // process output is still returned.
    for (const auto& entry : fs::directory_iterator(dir_ / "log", ec)) {
        out += "\n==> " + entry.path().filename().string() + " <==\n" + read_file(entry.path());
    }
    return out;
}

std::string SambaDc::user_dn(const std::string& cn) { return entry_dn(cn, ""); }

// Writes users, then groups, then memberships, and notes the DN of each name on the way so that
// members can be given by name. Users and groups share that map: a group with the name of a user
// replaces the user's DN.
std::string SambaDc::seed_ldif(const std::vector<SambaUser>& users, const std::vector<SambaGroup>& groups) {
    std::map<std::string, std::string> dn_of;
    std::string out;
    for (const auto& user : users) {
        const std::string dn = entry_dn(user.cn.empty() ? user.name : user.cn, user.parent_dn);
        dn_of[user.name] = dn;
        out += ldif_line("dn", dn) + "changetype: add\nobjectClass: user\n" + ldif_line("sAMAccountName", user.name);
        // Three cases: absent gives the name with "@corp.test", a given name is used as it is, and
        // an empty one leaves the attribute out.
        const std::string upn = user.user_principal_name.value_or(user.name + "@corp.test");
        if (!upn.empty()) out += ldif_line("userPrincipalName", upn);
        if (!user.mail.empty()) out += ldif_line("mail", user.mail);
        // Active Directory wants the password inside double quotes and in UTF-16LE. For ab that is
        // 22 00 61 00 62 00 22 00; the zero octets make base64 necessary. Without a password the
        // line is left out.
        if (!user.password.empty()) out += "unicodePwd:: " + base64(utf16le("\"" + user.password + "\"")) + "\n";
        // 514 is 512, a normal account, plus 2, the bit that disables it.
        out += user.enabled ? "userAccountControl: 512\n" : "userAccountControl: 514\n";
        for (const auto& [name, value] : user.attributes) out += ldif_line(name, value);
        out += "\n";
    }
    // every group first, so that a group may be a member of one added after it
    for (const auto& group : groups) {
        const std::string dn = entry_dn(group.name, group.parent_dn);
        dn_of[group.name] = dn;
        out += ldif_line("dn", dn) + "changetype: add\nobjectClass: group\n" + ldif_line("sAMAccountName", group.name);
        for (const auto& [name, value] : group.attributes) out += ldif_line(name, value);
        out += "\n";
    }
    for (const auto& group : groups) {
        // A modify record that adds no values would not be valid LDIF, so a group without members
        // gets none.
        if (group.members.empty()) continue;
        out += ldif_line("dn", dn_of[group.name]) + "changetype: modify\nadd: member\n";
        for (const auto& member : group.members) {
            const auto known = dn_of.find(member);
            // A name from this call wins, then text with '=' counts as a finished DN, and anything
            // else is taken as a CN in the Users container. An earlier user with its own cn or
            // parent therefore has to be given by DN.
            out += ldif_line("member", known != dn_of.end()                         ? known->second
                                       : member.find('=') != std::string::npos ? member
                                                                                : user_dn(member));
        }
        // "-" closes the modification and the empty line closes the record.
        out += "-\n\n";
    }
    return out;
}

void SambaDc::add(const std::vector<SambaUser>& users, const std::vector<SambaGroup>& groups) const {
    apply_ldif(seed_ldif(users, groups));
}

// ldapmodify goes over ldaps because a unicodePwd is accepted on an encrypted connection only.
// With -a a record without a changetype is an add. It stops at the first error, so the records
// before that one stay applied when this throws.
void SambaDc::apply_ldif(const std::string& ldif) const {
    ProcessOptions options;
    options.env = ldap_client_env();
    options.stdin_text = ldif;
    const auto result = run_process({program("ldapmodify").string(), "-x", "-a", "-H", ldaps_url(), "-D", ADMIN_DN,
                                     "-w", ADMIN_PASSWORD},
                                    120s, options);
    if (result.exit_status != 0) {
        throw std::runtime_error("ldapmodify ended with " + std::to_string(result.exit_status) + ":\n" + result.out +
                                 result.err);
    }
}

// The instance's smb.conf is added after the caller's arguments, so the command works on this
// domain. A failure does not throw: the caller has to look at exit_status.
ProcessResult SambaDc::samba_tool(const std::vector<std::string>& args, std::chrono::milliseconds limit) const {
    std::vector<std::string> argv = {program("samba-tool").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-s", smb_conf_path().string()});
    return run_process(argv, limit);
}

void SambaDc::pause() {
    if (!process_ || paused_) return;
    ::kill(-process_->pid(), SIGSTOP);
    // Set before the wait, so that when the wait fails and throws, resume() and terminate_ still
    // know to send SIGCONT.
    paused_ = true;
    // kill() returns before every process of the group has stopped
    const int pgid = process_->pid();
    const bool stopped = wait_until(
        [pgid] {
            // The members are listed anew in each round, so a child forked just before the signal
            // is waited for as well.
            for (const int pid : process_group_members(pgid))
                if (!process_stopped(pid)) return false;
            return true;
        },
        std::chrono::seconds(5));
    if (!stopped) throw std::runtime_error("Samba did not stop on SIGSTOP");
}

// Unlike pause(), this does not wait until the processes run again.
void SambaDc::resume() {
    if (!process_ || !paused_) return;
    ::kill(-process_->pid(), SIGCONT);
    paused_ = false;
}

// The directory, the lock and the settings stay, so start() brings back the same domain with its
// data.
void SambaDc::stop() { terminate_(); }

void SambaDc::start() {
    // Nothing happens while Samba runs, even when it is paused. configure_ is not repeated, so
    // smb.conf and the certificate stay the same.
    if (process_) return;
    launch_();
}

}  // namespace korvel::test
