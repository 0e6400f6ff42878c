// The directory tree of the Entra-backed LDAP server over a generated
// snapshot of 10,000 users and 1,000 groups of 50 members each, written as
// the Graph export writes it: how long the tree takes to build, what it
// holds in memory, and how many searches per second it answers for the
// searches clients send most (per second of CPU time). Prints its figures;
// asserts nothing.
#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/ldap/directory_tree.hpp"
#include "proto/ldap/dn.hpp"
#include "proto/ldap/ldif_writer.hpp"

namespace {

using namespace korvel::ldap;

constexpr int USERS = 10000;
constexpr int GROUPS = 1000;
// Within a group, k * 199 reaches at most 49 * 199 = 9751, below USERS, so no member repeats; the
// 50,000 memberships average five groups per user.
constexpr int MEMBERS = 50;
// generate_snapshot writes "dc: corp" as a literal for the base entry, so a change here has to be
// made there too.
const std::string BASE_DN = "dc=corp,dc=example";

std::string user_upn(int i) { return "user" + std::to_string(i) + "@corp.example"; }
std::string user_dn(int i) { return "cn=" + user_upn(i) + ",ou=People," + BASE_DN; }
// For g up to 9999 the id has 36 characters and fits the buffer with its terminator; g = 7 gives
// 6f1c0007-0000-4000-8000-000000000007.
std::string group_id(int g) {
    char id[40];
    std::snprintf(id, sizeof id, "6f1c%04d-0000-4000-8000-00000000%04d", g, g);
    return id;
}
std::string group_name(int g) { return "Team " + std::to_string(g); }
// The RDN joins name and id, while the cn attribute in the group's entry holds the name alone.
std::string group_dn(int g) { return "cn=" + group_name(g) + "_" + group_id(g) + ",ou=Groups," + BASE_DN; }
// 50 distinct users per group, spread over the whole user range
int member_of_group(int g, int k) { return (g * 37 + k * 199) % USERS; }

// Writes parents before children: the base, the two units, the users, the groups and last the
// subschema, 11,004 records in all.
std::string generate_snapshot() {
    // Users are written before groups but need their memberOf lines, so the membership is inverted
    // first; g = 1 with k = 0 adds group 1 to the list of user 37.
    std::vector<std::vector<int>> groups_of_user(USERS);
    for (int g = 0; g < GROUPS; ++g) {
        for (int k = 0; k < MEMBERS; ++k) groups_of_user[member_of_group(g, k)].push_back(g);
    }
    std::string out;
    out.reserve(16 * 1024 * 1024);
    // A blank line ends an LDIF record; without it the next dn would fall into the same record.
    const auto entry_end = [&] { out += '\n'; };
    append_ldif_line(out, "dn", BASE_DN);
    out += "objectClass: top\nobjectClass: domain\ndc: corp\n";
    entry_end();
    for (const char* ou : {"People", "Groups"}) {
        append_ldif_line(out, "dn", std::string("ou=") + ou + "," + BASE_DN);
        out += "objectClass: top\nobjectClass: organizationalUnit\n";
        append_ldif_line(out, "ou", ou);
        entry_end();
    }
    for (int i = 0; i < USERS; ++i) {
        append_ldif_line(out, "dn", user_dn(i));
        out += "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: user\n";
        append_ldif_line(out, "cn", user_upn(i));
        append_ldif_line(out, "sn", "Surname" + std::to_string(i));
        append_ldif_line(out, "givenName", "Given" + std::to_string(i));
        append_ldif_line(out, "mail", user_upn(i));
        append_ldif_line(out, "uid", user_upn(i));
        append_ldif_line(out, "objectCategory", "CN=Person,CN=Schema,CN=Configuration," + BASE_DN);
        for (const int g : groups_of_user[i]) append_ldif_line(out, "memberOf", group_dn(g));
        entry_end();
    }
    for (int g = 0; g < GROUPS; ++g) {
        append_ldif_line(out, "dn", group_dn(g));
        out += "objectClass: top\nobjectClass: group\n";
        append_ldif_line(out, "cn", group_name(g));
        // The same function filled the inverted lists, so each member line has its memberOf
        // counterpart in that user's entry.
        for (int k = 0; k < MEMBERS; ++k) append_ldif_line(out, "member", user_dn(member_of_group(g, k)));
        entry_end();
    }
    append_ldif_line(out, "dn", "cn=subschema," + BASE_DN);
    out += "objectClass: top\nobjectClass: subschema\ncn: subschema\n";
    out += "attributeTypes: ( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name SINGLE-VALUE )\n";
    out += "attributeTypes: ( 1.2.840.113556.1.5.4 NAME 'member' EQUALITY distinguishedNameMatch "
           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )\n";
    out += "attributeTypes: ( 1.2.840.113556.1.2.102 NAME 'memberOf' EQUALITY distinguishedNameMatch "
           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )\n";
    entry_end();
    return out;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// CPU time of this thread: the machine is shared, so wall time would
// measure the other work on it as much as this.
double cpu_now() {
    timespec now{};
    // Work done on another thread would not show up in this clock.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_since(double start) { return cpu_now() - start; }

// Runs `search` for about a second of CPU (at least 5 times) and prints its rate.
void measure(const char* name, const std::function<std::size_t(int)>& search) {
    // This first call stays outside the timed span. The timed ones get 1, 2, 3 and so on, and the
    // hits printed are those of the last; 400 runs in 1 s print as 400 searches/s and 2500 us.
    std::size_t hits = search(0);
    int runs = 0;
    const double start = cpu_now();
    while (runs < 5 || seconds_since(start) < 1.0) hits = search(++runs);
    const double elapsed = seconds_since(start);
    std::printf("%-44s %10.0f searches/s  %9.2f us/search  %5zu hits\n", name, runs / elapsed, elapsed / runs * 1e6,
                hits);
}

}  // namespace

int main() {
    const std::string ldif = generate_snapshot();
    std::printf("snapshot: %d users, %d groups of %d members, %.1f MiB of LDIF\n", USERS, GROUPS, MEMBERS,
                ldif.size() / (1024.0 * 1024.0));

    std::shared_ptr<const DirectoryTree> tree;
    double best_build = 1e9;
    std::size_t held = 0;
    for (int i = 0; i < 3; ++i) {
        // The old tree must go before the heap is read: otherwise it would count in the starting
        // figure, be freed by the assignment below, and leave a difference near zero.
        tree.reset();
        const std::size_t before = heap_in_use();
        const double start = cpu_now();
        tree = DirectoryTree::from_ldif(ldif);
        // Interference only adds time, so the smallest of the three is the closest to the real
        // cost.
        best_build = std::min(best_build, seconds_since(start));
        held = heap_in_use() - before;
    }
    std::printf("build: %.1f ms of CPU (best of 3); tree and indexes hold %.1f MiB of heap (%zu entries)\n\n",
                best_build * 1e3, held / (1024.0 * 1024.0), tree->entries().size());

    const DirectoryTree& t = *tree;
    measure("base object (DN lookup + scope 0)", [&](int run) {
        // 7919 shares no factor with 10,000, so the first 10,000 runs each pick a different user:
        // 7919, 5838, 3757 and so on. Building and parsing the DN is part of the time.
        const DirectoryEntry& base = t.lookup(parse_dn(user_dn((run * 7919) % USERS)));
        return t.search(base, 0, "(objectClass=*)").size();
    });
    measure("equality on uid (subtree)", [&](int run) {
        return t.search(t.root(), 2, "(uid=" + user_upn((run * 7919) % USERS) + ")").size();
    });
    // Same filters as the measurement before, so the two rates compare directly.
    measure("equality on uid, indexes off (walk)", [&](int run) {
        return t.search(t.root(), 2, "(uid=" + user_upn((run * 7919) % USERS) + ")", std::nullopt, {false, nullptr})
            .size();
    });
    measure("(&(objectClass=user)(uid=...)) (subtree)", [&](int run) {
        // The objectClass part alone matches all 10,000 users; the uid narrows that to one.
        return t.search(t.root(), 2, "(&(objectClass=user)(uid=" + user_upn((run * 7919) % USERS) + "))").size();
    });
    measure("memberOf equality (subtree, 50 hits)", [&](int run) {
        return t.search(t.root(), 2, "(memberOf=" + group_dn((run * 13) % GROUPS) + ")").size();
    });
    measure("substring on cn (subtree)", [&](int run) {
        // The number stays within 1000 to 9999, so one user matches; a shorter one such as user12
        // would also match user120 and user1200.
        return t.search(t.root(), 2, "(cn=*user" + std::to_string(1000 + run % 9000) + "*)").size();
    });
    measure("rebuild the tree for every search", [&](int) { return DirectoryTree::from_ldif(ldif)->entries().size(); });
    return 0;
}
