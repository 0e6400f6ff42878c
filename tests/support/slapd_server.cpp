/*
 * Runs a private slapd for tests out of a temporary directory. The constructor writes certificates
 * and slapd.conf, fills the new database with slapadd if there is a preload, launches slapd on
 * free ports and adds the seed through ldapmodify; the config has to come first because both
 * slapadd and slapd read it. A set process_ means a run has not been cleaned up yet: terminate_
 * ends that run and moves its output to earlier_output_, while the directory, ports and data stay
 * for start(). The static *_ldif helpers build records that can be joined into a seed or passed to
 * apply_ldif.
 */
#include "support/slapd_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/ports.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path SLAPD = "/usr/sbin/slapd";
const std::filesystem::path SLAPADD = "/usr/sbin/slapadd";
const std::filesystem::path MODULE_DIR = "/usr/lib/ldap";
const std::filesystem::path SCHEMA_DIR = "/etc/ldap/schema";
// Include order matters, since slapd resolves names as it reads: inetorgperson and nis build on
// definitions from core and cosine.
constexpr const char* SCHEMAS[] = {"core", "cosine", "inetorgperson", "nis"};

/// The OpenLDAP client programs run by the fixture itself read no ldap.conf
/// or .ldaprc, so an operator's defaults cannot change what they do.
ProcessOptions client_options() { return ProcessOptions{{{"LDAPNOINIT", "1"}}, {}, std::nullopt}; }

/// A slapd.conf value in double quotes.
std::string quoted(const std::string& value) {
    // Inside the quotes slapd.conf treats a backslash as an escape, so quotes and backslashes in
    // the value get one in front: a"b becomes "a\"b".
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// The records of an LDIF text, without their separating blank lines.
std::vector<std::string> ldif_records(const std::string& ldif) {
    std::vector<std::string> records;
    std::string current;
    std::istringstream in(ldif);
    std::string line;
    while (std::getline(in, line)) {
        // With CRLF input a blank line still holds a '\r'; dropping it here lets the next test see
        // the line as empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // Several blank lines in a row, or blank lines at the start, add no empty records.
            if (!current.empty()) records.push_back(std::move(current));
            current.clear();
            continue;
        }
        current += line + "\n";
    }
    // The last record needs no blank line after it.
    if (!current.empty()) records.push_back(std::move(current));
    return records;
}

// Compares in lower case because LDAP class and attribute names ignore case. Each objectClass line
// is looked at, since a record usually has several.
bool is_group_record(const std::string& record) {
    std::istringstream in(lower(record));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("objectclass:")) continue;
        // Cuts the name and the spaces around the value, so "objectclass:  groupofnames " still
        // matches. With an empty value the second erase removes the whole line and the comparison
        // sees an empty string.
        line.erase(0, line.find(':') + 1);
        line.erase(0, line.find_first_not_of(' '));
        if (line.substr(0, line.find_last_not_of(' ') + 1) == "groupofnames") return true;
    }
    return false;
}

/// `ldif` with its groupOfNames records moved behind all others: the
/// memberof overlay writes memberOf only for members that exist when the
/// group is added.
std::string groups_last(const std::string& ldif) {
    auto records = ldif_records(ldif);
    // The predicate is true for non-groups, which therefore go to the front. The partition must be
    // stable: both halves keep their order, so a parent stays before its children. Unit, group,
    // person becomes unit, person, group.
    std::stable_partition(records.begin(), records.end(), [](const std::string& r) { return !is_group_record(r); });
    std::string out;
    // A record already ends in a newline; the extra one makes the blank line that separates it
    // from the next.
    for (const auto& record : records) out += record + "\n";
    return out;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Four bytes give 4 * 2 + 1 = 9; the call returns 8, and the resize
    // below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Client certificates: the same kind of certificate as the test PKI's server
// certificate, for the other end of the handshake.

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Turns a failed OpenSSL step into an exception; the Key and Cert owners then free their objects
// as the stack unwinds.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("client certificate: ") + what);
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so a client can load it without
    // a prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL where to look up values that depend on a certificate: "keyid" is
    // taken from the issuer, "hash" from the subject's public key.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still owned here and freed below. Position
    // -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

TestClientCert issue_client_cert(const TestPki& pki, const std::string& common_name) {
    // The BIO reads the PEM text in place without copying it, so the string has to live until the
    // BIO is freed.
    BIO* cert_bio = BIO_new_mem_buf(pki.ca_cert.data(), static_cast<int>(pki.ca_cert.size()));
    Cert ca(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(pki.ca_key.data(), static_cast<int>(pki.ca_key.size()));
    Key ca_key(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
    BIO_free(key_bio);
    check(ca && ca_key, "reading the CA");

    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Serials start at 1001 and differ between calls, even concurrent ones, because an issuer must
    // not use a serial twice.
    static std::atomic<long> serial{1000};
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // Valid from an hour ago, so a slightly different clock does not make the certificate "not yet
    // valid", until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth");
    // Copies the CA's subject key identifier; "always" makes this step fail if the CA certificate
    // has none.
    add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers all fields and extensions set above; a later
    // change would invalidate it. The call returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signature");
    return {to_pem(cert.get()), to_pem(key.get())};
}

bool SlapdServer::installed() {
    if (::access(SLAPD.c_str(), X_OK) != 0 || ::access(SLAPADD.c_str(), X_OK) != 0) return false;
    for (const char* tool : {"/usr/bin/ldapsearch", "/usr/bin/ldapmodify"}) {
        if (::access(tool, X_OK) != 0) return false;
    }
    // Both modules are required, even for a server that will run with memberof_overlay off.
    for (const char* module : {"back_mdb.so", "memberof.so"}) {
        if (!std::filesystem::exists(MODULE_DIR / module)) return false;
    }
    return std::filesystem::exists(SCHEMA_DIR / "nis.schema");
}

// Members are initialised in the order the class declares them, not the order written here.
// ca_cert_path_ relies on this: pki_ and dir_ are declared before it and so exist when ca.pem is
// written.
SlapdServer::SlapdServer(SlapdOptions options)
    : options_(std::move(options)),
      pki_(options_.pki ? *options_.pki : make_test_pki("DNS:localhost,IP:127.0.0.1")),
      root_dn_("cn=admin," + options_.suffix),
      ca_cert_path_(dir_.write("ca.pem", pki_.ca_cert)) {
    dir_.write("server.pem", pki_.server_cert);
    dir_.write("server.key", pki_.server_key);
    // back-mdb does not create its own directory; slapd and slapadd fail if it is not there.
    std::filesystem::create_directories(dir_.path() / "db");
    write_config_();
    // Has to happen while no slapd has the database open, and after the config that tells slapadd
    // where the database is.
    if (!options_.preload_ldif.empty()) preload_();

    // A port found free may be taken by someone else before slapd binds it:
    // then try new ones.
    for (int attempt = 1;; ++attempt) {
        port_ = free_tcp_port();
        // Starts from 0 on each attempt so that the loop below picks a new ldaps port, and repeats
        // the pick if it equals the plain one. Without TLS it stays 0.
        ldaps_port_ = 0;
        while (options_.tls && (ldaps_port_ == 0 || ldaps_port_ == port_)) ldaps_port_ = free_tcp_port();
        if (launch_()) break;
        const std::string said = output();
        // Only a port clash is worth another attempt: a bad directive, for instance, would fail
        // the same way on other ports. The third failure is final.
        if (attempt == 3 || said.find("Address already in use") == std::string::npos) {
            throw std::runtime_error("slapd did not start:\n" + said);
        }
        // Clears process_ and saves the failed run's output before launch_ creates the next
        // process.
        terminate_();
    }

    try {
        // With a preload, preload_ has already written the suffix entry, and adding it again would
        // be refused as a duplicate.
        const bool suffix_in_seed = options_.create_suffix_entry && options_.preload_ldif.empty();
        const std::string seed = (suffix_in_seed ? suffix_entry_ldif_() + "\n" : "") +
                                 groups_last(options_.seed_ldif);
        // An empty seed, or one of blank lines only, runs no ldapmodify at all.
        if (!ldif_records(seed).empty()) apply_ldif(seed);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so slapd is stopped
        // here.
        terminate_();
        throw;
    }
}

SlapdServer::~SlapdServer() { terminate_(); }

std::string SlapdServer::url() const { return "ldap://" + host_ + ":" + std::to_string(port_); }

std::string SlapdServer::ldaps_url() const { return "ldaps://" + host_ + ":" + std::to_string(ldaps_port_); }

int SlapdServer::pid() const { return process_ ? process_->pid() : -1; }

// Builds slapd.conf from top to bottom, and the order carries meaning: lines before "database" are
// global, those after it belong to the mdb database, and those after "overlay" to the overlay.
void SlapdServer::write_config_() const {
    const std::string dir = dir_.path().string();
    std::string conf;
    for (const char* schema : SCHEMAS) conf += "include " + (SCHEMA_DIR / schema).string() + ".schema\n";
    for (std::size_t i = 0; i < options_.extra_schemas.size(); ++i) {
        // slapd.conf takes schemas only by file name, so each text gets a numbered file. Coming
        // after the standard ones, it can build on their attributes and classes.
        conf += "include " + dir_.write("extra-" + std::to_string(i) + ".schema", options_.extra_schemas[i]).string() +
                "\n";
    }
    conf += "pidfile " + dir + "/slapd.pid\n";
    conf += "argsfile " + dir + "/slapd.args\n";
    conf += "modulepath " + MODULE_DIR.string() + "\n";
    conf += "moduleload back_mdb\n";
    // The module has to be loaded before the "overlay memberof" line further down can name it.
    if (options_.memberof_overlay) conf += "moduleload memberof\n";
    // nothing to syslog: the -d level decides what reaches standard error
    conf += "loglevel 0\n";
    if (options_.tls) {
        conf += "TLSCACertificateFile " + dir + "/ca.pem\n";
        conf += "TLSCertificateFile " + dir + "/server.pem\n";
        conf += "TLSCertificateKeyFile " + dir + "/server.key\n";
        conf += std::string("TLSVerifyClient ") + (options_.require_client_cert ? "demand" : "never") + "\n";
    }
    conf += "\ndatabase mdb\n";
    conf += "suffix " + quoted(options_.suffix) + "\n";
    // The root DN needs no entry in the database: rootpw lets it bind, and access rules do not
    // apply to it. This is how the seed can be written to an empty directory.
    conf += "rootdn " + quoted(root_dn_) + "\n";
    conf += "rootpw " + quoted(options_.root_password) + "\n";
    conf += "directory " + dir + "/db\n";
    conf += "index objectClass eq\n";
    conf += "index uid,cn,mail,member eq\n";
    // slapd uses the first access rule whose target matches, so a test's own rules only take
    // effect ahead of the defaults below.
    for (const auto& line : options_.database_config) conf += line + "\n";
    // Must precede "access to *", which would otherwise match userPassword first and make it
    // readable. "auth" lets an anonymous client bind against the value but not read it.
    conf += "access to attrs=userPassword\n  by self write\n  by anonymous auth\n  by * none\n";
    conf += "access to *\n  by * read\n";
    if (options_.memberof_overlay) {
        // the overlay's settings come after all of the database's own
        conf += "overlay memberof\n";
        conf += "memberof-group-oc groupOfNames\n";
        conf += "memberof-member-ad member\n";
        conf += "memberof-memberof-ad memberOf\n";
        // Keeps groups and members in step: when a member is deleted or renamed, the groups that
        // list it are changed as well.
        conf += "memberof-refint TRUE\n";
    }
    dir_.write("slapd.conf", conf);
}

void SlapdServer::preload_() const {
    // The suffix entry leads, since slapadd needs a parent before its children. The added newline
    // is the blank line that ends its record.
    const std::string ldif = (options_.create_suffix_entry ? suffix_entry_ldif_() + "\n" : "") + options_.preload_ldif;
    const auto file = dir_.write("preload.ldif", ldif);
    // -q: the database is new and the input trusted, so fewer consistency checks (indexes are still built)
    std::vector<std::string> argv = {SLAPADD.string(), "-f", (dir_.path() / "slapd.conf").string(), "-b",
                                     options_.suffix, "-q", "-l", file.string()};
    if (!options_.preload_schema_check) argv.push_back("-s");
    const auto result = run_process(argv, 300s, client_options());
    // Removed before the status is looked at, so the file goes after a failed load too.
    std::filesystem::remove(file);
    if (result.exit_status != 0) {
        throw std::runtime_error("slapadd failed (" + std::to_string(result.exit_status) + "):\n" + result.out +
                                 result.err);
    }
}

bool SlapdServer::launch_() {
    std::string listeners = url() + "/";
    if (options_.tls) listeners += " " + ldaps_url() + "/";
    // with -d slapd stays in the foreground, so the child is slapd itself
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        SLAPD.string(), "-f", (dir_.path() / "slapd.conf").string(), "-h", listeners, "-d", options_.log_level});
    paused_ = false;
    // An anonymous base search of the root DSE, which exists even while the database is empty.
    // "1.1" asks for no attributes, since only the exit status counts.
    const std::vector<std::string> probe = {"ldapsearch", "-x",  "-LLL", "-o", "nettimeout=2", "-H",
                                            url(),        "-b",  "",     "-s", "base",         "1.1"};
    bool exited = false;
    const bool ready = wait_until(
        [&] {
            // Looks for an exit first, so a slapd that died on start ends the wait at once instead
            // of using up the whole limit.
            exited = process_->wait(0ms).has_value();
            return exited || run_process(probe, 3s, client_options()).exit_status == 0;
        },
        WAIT_LIMIT);
    // process_ stays set here, so the caller can still read through output() why slapd exited.
    if (exited) return false;
    if (!ready) {
        // Still running but silent. terminate_ moves the output to earlier_output_, where the
        // output() call in the message finds it.
        terminate_();
        throw std::runtime_error("slapd did not answer:\n" + output());
    }
    return true;
}

// Does nothing without a process, so stop() followed by the destructor is fine. A process that has
// already exited is sent no signal, but its output is still collected.
void SlapdServer::terminate_() {
    if (!process_) return;
    if (!process_->wait(0ms)) {
        process_->signal(SIGTERM);
        // A stopped process does not handle SIGTERM until it continues. Without SIGCONT a paused
        // slapd would sit out the five seconds and be killed.
        if (paused_) process_->signal(SIGCONT);
        if (!process_->wait(5s)) {
            process_->signal(SIGKILL);
            process_->wait(5s);
        }
    }
    // Has to come before the reset, which destroys the object holding this run's output.
    earlier_output_ += process_->out() + process_->err();
    process_.reset();
    paused_ = false;
}

void SlapdServer::pause() {
    // Nothing to do for a stopped, paused or exited slapd; for an exited one the wait below could
    // not succeed.
    if (!process_ || paused_ || process_->wait(0ms)) return;
    process_->signal(SIGSTOP);
    // Set before the wait, so that if the wait times out and throws, terminate_ still knows to
    // send SIGCONT.
    paused_ = true;
    // kill() returns before every thread has stopped; a request sent in
    // between would still be answered
    const int pid = process_->pid();
    if (!wait_until([pid] { return process_stopped(pid); }, std::chrono::seconds(5)))
        throw std::runtime_error("slapd did not stop on SIGSTOP");
}

void SlapdServer::resume() {
    if (!process_ || !paused_) return;
    process_->signal(SIGCONT);
    paused_ = false;
}

void SlapdServer::stop() { terminate_(); }

void SlapdServer::start() {
    // A paused slapd still has its process_, so start() leaves it frozen; resume() is the call for
    // that.
    if (process_) return;
    // Unlike the constructor, this keeps the ports, so URLs handed out earlier stay valid; a port
    // taken in the meantime ends in this exception.
    if (!launch_()) throw std::runtime_error("slapd did not start again:\n" + output());
}

// Runs appear in order, but within a run all standard output comes before all standard error, so
// lines of the two are not interleaved by time.
std::string SlapdServer::output() const {
    std::string out = earlier_output_;
    if (process_) out += process_->out() + process_->err();
    return out;
}

void SlapdServer::apply_ldif(const std::string& ldif) const {
    // Shared by all servers and atomic, so concurrent calls never write to the same file name.
    static std::atomic<int> counter{0};
    const auto file = dir_.write("change-" + std::to_string(++counter) + ".ldif", ldif);
    // -M: referral objects are entries to change, not pointers to follow
    const auto result = run_process({"ldapmodify", "-x", "-a", "-M", "-H", url(), "-D", root_dn_, "-w",
                                     options_.root_password, "-f", file.string()},
                                    30s, client_options());
    std::filesystem::remove(file);
    // ldapmodify stops at the first refused record and undoes nothing, so records before it remain
    // in the directory after this exception.
    if (result.exit_status != 0) {
        throw std::runtime_error("ldapmodify failed (" + std::to_string(result.exit_status) + "):\n" + result.out +
                                 result.err + "\nLDIF:\n" + ldif);
    }
}

std::string SlapdServer::suffix_entry_ldif_() const {
    const std::string& suffix = options_.suffix;
    const auto equals = suffix.find('=');
    const auto comma = suffix.find(',');
    // The first '=' has to come before the first comma, or the leading part has no attribute name.
    // For "dc=example,dc=test" they are at 2 and 10, so the value below has length 10 - 2 - 1 = 7:
    // "example".
    if (equals == std::string::npos || (comma != std::string::npos && comma < equals)) {
        throw std::invalid_argument("suffix without an attribute: " + suffix);
    }
    const std::string attribute = lower(suffix.substr(0, equals));
    const std::string value = suffix.substr(equals + 1, comma == std::string::npos ? std::string::npos : comma - equals - 1);
    std::string out = ldif_line("dn", suffix);
    if (attribute == "dc") {
        // dcObject is only an auxiliary class, so the entry needs organization as its structural
        // class, and that class requires "o".
        out += "objectClass: dcObject\nobjectClass: organization\n" + ldif_line("dc", value) + ldif_line("o", value);
    } else if (attribute == "o") {
        out += "objectClass: organization\n" + ldif_line("o", value);
    } else if (attribute == "ou") {
        out += "objectClass: organizationalUnit\n" + ldif_line("ou", value);
    } else {
        throw std::invalid_argument("no suffix entry for " + suffix + ": add it to the seed");
    }
    return out;
}

std::string SlapdServer::ldif_line(const std::string& name, const std::string& value) {
    // The empty test comes first because front() and back() must not be called on an empty string.
    // A leading ':' would read as the base64 mark and '<' as a URL, while edge spaces could be
    // lost: " x" becomes "name:: IHg=".
    bool safe = value.empty() || (value.front() != ' ' && value.front() != ':' && value.front() != '<' &&
                                  value.back() != ' ');
    for (const char c : value) {
        // char may be signed, and then no value would ever compare as 0x80 or more without this
        // cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || byte == '\n' || byte == '\r' || byte >= 0x80) safe = false;
    }
    return safe ? name + ": " + value + "\n" : name + ":: " + base64(value) + "\n";
}

std::string SlapdServer::person_ldif(const std::string& parent_dn, const SlapdPerson& person) {
    // inetOrgPerson requires both cn and sn, so each falls back on the one before: a person with
    // only the uid "u1" gets cn u1 and sn u1.
    const std::string cn = person.cn.empty() ? person.uid : person.cn;
    const std::string sn = person.sn.empty() ? cn : person.sn;
    std::string out = ldif_line("dn", "uid=" + person.uid + "," + parent_dn);
    out += "objectClass: inetOrgPerson\n";
    for (const auto& object_class : person.object_classes) out += ldif_line("objectClass", object_class);
    out += ldif_line("uid", person.uid) + ldif_line("cn", cn) + ldif_line("sn", sn);
    if (!person.mail.empty()) out += ldif_line("mail", person.mail);
    if (!person.password.empty()) out += ldif_line("userPassword", person.password);
    for (const auto& [name, value] : person.attributes) out += ldif_line(name, value);
    // The closing blank line ends the record, so results of these helpers can simply be joined
    // into one seed.
    return out + "\n";
}

std::string SlapdServer::organizational_unit_ldif(const std::string& ou, const std::string& parent_dn) {
    return ldif_line("dn", "ou=" + ou + "," + parent_dn) + "objectClass: organizationalUnit\n" + ldif_line("ou", ou) +
           "\n";
}

std::string SlapdServer::group_ldif(const std::string& cn, const std::string& parent_dn,
                                    const std::vector<std::string>& member_dns) {
    // The class line is what groups_last recognises when it moves groups behind the entries they
    // refer to.
    std::string out = ldif_line("dn", "cn=" + cn + "," + parent_dn) + "objectClass: groupOfNames\n" + ldif_line("cn", cn);
    for (const auto& member : member_dns) out += ldif_line("member", member);
    return out + "\n";
}

std::string SlapdServer::referral_ldif(const std::string& ou, const std::string& parent_dn, const std::string& url) {
    // The referral class itself does not allow "ou", which the entry needs for its RDN;
    // extensibleObject permits it.
    return ldif_line("dn", "ou=" + ou + "," + parent_dn) + "objectClass: referral\nobjectClass: extensibleObject\n" +
           ldif_line("ou", ou) + ldif_line("ref", url) + "\n";
}

}  // namespace korvel::test
