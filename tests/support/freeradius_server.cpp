/*
 * Runs a FreeRADIUS daemon as a child process for tests and reads back what it received. The
 * constructor takes a free UDP port, writes a dictionary, a users file and radiusd.conf into a
 * temporary directory, starts the daemon on them and polls its output until it is ready or has
 * exited. From then on the two sides share only files and pipes: the daemon appends requests to
 * log/received, which `received` parses anew on each call, and `output` joins its log file with
 * its standard streams.
 */
#include "support/freeradius_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/ports.hpp"
#include "support/radclient.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

/// Users-file strings are quoted as in radclient's attribute lists.
std::string reply_value(const std::string& value) { return value.starts_with("0x") ? value : radclient_quoted(value); }

/// One users-file entry: the check items on the first line, the reply items
/// on the following ones.
std::string users_entry(const std::string& name, const std::string& checks,
                        const std::vector<RadiusReplyAttribute>& reply) {
    std::string out = name + "\t" + checks + "\n";
    // Names already written. Replies A=1, B=2, A=3 become "A = 1,", "B = 2,", "A += 3"; with a
    // second "=" the later value would not be added next to the first. Every line but the last
    // ends in a comma, which tells FreeRADIUS that the reply list goes on.
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const auto& attribute = reply[i];
        // the first value of a name is set, later ones are added
        const bool again = std::find(seen.begin(), seen.end(), attribute.name) != seen.end();
        seen.push_back(attribute.name);
        out += "\t" + attribute.name + (again ? " += " : " = ") + reply_value(attribute.value) +
               (i + 1 < reply.size() ? ",\n" : "\n");
    }
    return out + "\n";
}

std::string users_file(const std::vector<FreeRadiusUser>& users) {
    std::string out;
    for (const auto& user : users) {
        const std::string password = "Cleartext-Password := " + radclient_quoted(user.password);
        if (!user.challenge) {
            out += users_entry(user.name, password, user.reply);
            continue;
        }
        // A challenge user becomes two entries that cannot both match one request: the first needs
        // a request without State, the second one with exactly this State. The password of the
        // second is the code, so the first step checks `password` and the answer checks `code`.
        const auto& challenge = *user.challenge;
        const std::string state = to_hex_octets(challenge.state);
        out += users_entry(user.name, password + ", State !* ANY",
                           {{"Reply-Message", challenge.message}, {"State", state}});
        out += users_entry(
            user.name, "State == " + state + ", Cleartext-Password := " + radclient_quoted(challenge.code), user.reply);
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::vector<std::string> ReceivedRequest::values(std::string_view name) const { return values_of(attributes, name); }

std::optional<std::string> ReceivedRequest::first(std::string_view name) const { return first_of(attributes, name); }

std::filesystem::path FreeRadiusServer::program() { return "/usr/sbin/freeradius"; }

bool FreeRadiusServer::installed() { return ::access(program().c_str(), X_OK) == 0; }

// The initialisers rely on the order of declaration in the class: config_dir_ is built from dir_,
// and process_, declared last, is destroyed first, while its directory still exists.
FreeRadiusServer::FreeRadiusServer(FreeRadiusOptions options)
    : options_(std::move(options)), config_dir_(dir_.path() / "raddb"), port_(free_udp_port()) {
    write_config_();
    std::vector<std::string> argv = {program().string()};
    if (options_.debug) {
        argv.push_back("-X");
    } else {
        argv.insert(argv.end(), {"-f", "-t"});
    }
    argv.insert(argv.end(), {"-d", config_dir_.string()});
    process_ = std::make_unique<BackgroundProcess>(argv);
    bool exited = false;
    // An early exit also ends the wait, so a configuration that FreeRADIUS refuses fails at once
    // and not only after WAIT_LIMIT. That is why `exited` is checked beside `ready`, which is true
    // in both cases.
    const bool ready = wait_until(
        [&] {
            if (output().find("Ready to process requests") != std::string::npos) return true;
            exited = process_->wait(0ms).has_value();
            return exited;
        },
        WAIT_LIMIT);
    if (!ready || exited) {
        throw std::runtime_error("FreeRADIUS did not start:\n" + output());
    }
}

FreeRadiusServer::~FreeRadiusServer() = default;

void FreeRadiusServer::write_config_() const {
    // The configuration points its log, its pid file and the request record into these two
    // directories, so they are made before the start.
    std::filesystem::create_directories(config_dir_ / "log");
    std::filesystem::create_directories(config_dir_ / "run");
    dir_.write("raddb/dictionary",
               "VENDOR\tKorvel\t" + std::to_string(KORVEL_VENDOR) +
                   "\nBEGIN-VENDOR\tKorvel\nATTRIBUTE\tKorvel-Email\t1\tstring\nEND-VENDOR\tKorvel\n");
    dir_.write("raddb/users", users_file(options_.users));

    // FreeRADIUS 3.2 signs a reply only when told to
    const std::string reply_ma = R"(
		update reply {
			&Message-Authenticator := 0x00
		})";
    // A template whose @NAME@ marks are filled in below. In authorize, `files` must run before the
    // State test, since it supplies both the reply State and the known password, and before `pap`,
    // which needs that password. A first step with the right password ends in `handled` with the
    // packet type set to Access-Challenge; a wrong or absent User-Password, as with CHAP, is
    // rejected.
    std::string conf = R"(prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
confdir = @DIR@
raddbdir = @DIR@
logdir = @DIR@/log
run_dir = @DIR@/run
db_dir = @DIR@
libdir = /usr/lib/freeradius
pidfile = @DIR@/run/radiusd.pid
name = freeradius
max_request_time = 30
# every request is new: no duplicate cache to keep after the reply
cleanup_delay = 0
max_requests = 1048576
hostname_lookups = no
log {
	destination = files
	file = @DIR@/log/radius.log
	auth = no
}
security {
	allow_core_dumps = no
	max_attributes = 200
	reject_delay = 0
	status_server = yes
}
client local {
	ipaddr = 127.0.0.1
	secret = @SECRET@
	require_message_authenticator = no
}
modules {
	always reject {
		rcode = reject
	}
	always handled {
		rcode = handled
	}
	files {
		filename = @DIR@/users
	}
	pap {
	}
	chap {
	}
	detail {
		filename = @DIR@/log/received
		permissions = 0600
		header = "%t"
		locking = no
	}
}
server default {
	listen {
		type = auth
		ipaddr = 127.0.0.1
		port = @PORT@
	}
	authorize {@REPLY_MA@@DETAIL@
		chap
		files
		# a challenge user's first step: the reply holds its State
		if (!&request:State && &reply:State) {
			if (&request:User-Password && &request:User-Password == &control:Cleartext-Password) {
				update control {
					&Response-Packet-Type := Access-Challenge
				}
				handled
			}
			else {
				reject
			}
		}
		pap
	}
	authenticate {
		Auth-Type PAP {
			pap
		}
		Auth-Type CHAP {
			chap
		}
	}
	post-auth {
		Post-Auth-Type REJECT {
			# a reject tells nothing about the user
			update {
				&reply: !* ANY
			}@REPLY_MA@
		}
	}
}
)";
    replace_all(conf, "@DIR@", config_dir_.string());
    replace_all(conf, "@PORT@", std::to_string(port_));
    replace_all(conf, "@SECRET@", radclient_quoted(options_.secret));
    // The mark stands twice in the template. The one in authorize serves accepts and challenges;
    // the one in the REJECT section comes after the reply list is emptied, which would otherwise
    // take the attribute away again.
    replace_all(conf, "@REPLY_MA@", options_.reply_message_authenticator ? reply_ma : "");
    replace_all(conf, "@DETAIL@", options_.record_requests ? "\n\t\tdetail" : "");
    dir_.write("raddb/radiusd.conf", conf);
}

std::vector<ReceivedRequest> FreeRadiusServer::received() const {
    // blocks of "\tName = value" lines, each after a time stamp line
    std::vector<ReceivedRequest> out;
    std::istringstream in(read_file(config_dir_ / "log" / "received"));
    std::string line;
    bool in_block = false;
    while (std::getline(in, line)) {
        if (line.empty()) {
            in_block = false;
            continue;
        }
        if (line.front() != '\t') {
            out.emplace_back();
            in_block = true;
            continue;
        }
        // Splits at the first " = ", so a value may contain that text itself. In "\tUser-Name =
        // "bob"" it is found at 10: the name is the 9 characters from 1, the value starts at 13.
        const auto equals = line.find(" = ");
        if (!in_block || equals == std::string::npos) continue;
        auto name = line.substr(1, equals - 1);
        // The detail module adds these two lines itself; they are not attributes of the request.
        if (name == "Packet-Type" || name == "Timestamp") continue;
        out.back().attributes.emplace_back(std::move(name), unquote_radius_value(line.substr(equals + 3)));
    }
    return out;
}

std::string FreeRadiusServer::output() const {
    // The ready line shows up in the log file in normal runs but on standard output with -X, so
    // both are read.
    std::string out = read_file(config_dir_ / "log" / "radius.log");
    if (process_) out += process_->out() + process_->err();
    return out;
}

}  // namespace korvel::test
