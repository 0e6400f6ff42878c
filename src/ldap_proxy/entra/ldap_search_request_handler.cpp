/*
 * Carries a search from the request to its closing result. start_ asks the source for a snapshot,
 * and the completion it hands over calls answer_, which converts the parameters, runs search_ on
 * the tree and delivers the hits. The two public entry points differ just in the Output they
 * build, which decides between separate messages and one encoded buffer. A failure at any of these
 * stages is logged and answered through send_done_ with unwillingToPerform. The caller's `done`
 * runs from start_ after that, on success and failure alike.
 */
#include "ldap_proxy/entra/ldap_search_request_handler.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "exceptions/base_error.hpp"

namespace korvel {

// The logger is copied into each member, not moved, because the initializers after logger_ still
// read the parameter.
LdapSearchRequestHandler::LdapSearchRequestHandler(std::string base_dn, std::shared_ptr<EntraSnapshotSource> snapshots,
                                                   LoggerPtr logger)
    : base_dn_(std::move(base_dn)),
      snapshots_(std::move(snapshots)),
      logger_(logger),
      parameter_parser_(logger),
      filter_converter_(logger),
      entry_converter_(logger) {}

void LdapSearchRequestHandler::handle_search_request(ldap::LdapMessage request, Reply reply, Done done) {
    start_(std::move(request), Output{std::move(reply), nullptr}, std::move(done));
}

void LdapSearchRequestHandler::handle_search_request_octets(ldap::LdapMessage request, SendOctets send, Done done) {
    start_(std::move(request), Output{nullptr, std::move(send)}, std::move(done));
}

void LdapSearchRequestHandler::start_(ldap::LdapMessage request, Output output, Done done) {
    auto self = shared_from_this();
    // Read before the request moves into the completion, since the catch below still needs the ID.
    // `output` and `done` are captured by copy for the same reason.
    const std::int32_t message_id = request.message_id;
    auto completion = [self, request = std::move(request), output, done](
                          std::exception_ptr error, std::shared_ptr<const EntraSnapshot> snapshot) {
        // A callback with neither an error nor a snapshot counts as a failure too; it gets an
        // exception of its own so that the log has something to report.
        if (error || !snapshot) {
            if (!error) error = std::make_exception_ptr(std::runtime_error("no snapshot was delivered"));
            self->logger_->exception("Error handling LDAP search request: " + error_message(error), error);
            self->send_done_(request.message_id, ldap::result_code::UNWILLING_TO_PERFORM, output);
        } else {
            self->answer_(request, snapshot, output);
        }
        if (done) done();
    };
    try {
        snapshots_->async_get_snapshot(std::move(completion));
    } catch (...) {
        // a source that fails before it could start: the request is answered at once
        const std::exception_ptr error = std::current_exception();
        logger_->exception("Error handling LDAP search request: " + error_message(error), error);
        send_done_(message_id, ldap::result_code::UNWILLING_TO_PERFORM, output);
        if (done) done();
    }
}

void LdapSearchRequestHandler::answer_(const ldap::LdapMessage& request,
                                       const std::shared_ptr<const EntraSnapshot>& snapshot, const Output& output) {
    const std::int32_t id = request.message_id;
    std::optional<ldap::Dn> base_dn;
    int scope = 2;
    std::string filter;
    std::optional<std::vector<std::string>> attributes;
    bool schema_query = false;
    try {
        const auto& search = request.as<ldap::SearchRequest>();
        base_dn = parameter_parser_.parse_base_dn(search.base_object);
        scope = parameter_parser_.map_scope_to_int(search.scope);
        filter = filter_converter_.convert_filter_to_text(search.filter);
        attributes = parameter_parser_.convert_attributes(search.attributes);
        // Works on the converted list, so a list dropped for a bad name can't count as a schema
        // query: "objectClasses" next to a name that isn't UTF-8 is searched as an ordinary
        // request for all attributes.
        schema_query = LdapSearchParameterParser::is_schema_query(attributes, search.base_object);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logger_->exception("Error performing LDAP search: " + error_message(error), error);
        send_done_(id, ldap::result_code::UNWILLING_TO_PERFORM, output);
        return;
    }

    std::vector<ldap::SearchHit> hits;
    try {
        // Thrown rather than answered here, so that a missing tree takes the same log and result
        // path as a failed search.
        if (!snapshot->tree) throw ldap::DirectoryTreeError("The snapshot has no directory tree");
        hits = search_(*snapshot->tree, base_dn, scope, filter, attributes, schema_query);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logger_->exception("Search error: " + error_message(error), error);
        send_done_(id, ldap::result_code::UNWILLING_TO_PERFORM, output);
        return;
    }

    // Messages handed over can't be taken back. If converting the third of five hits throws, two
    // entries have already gone to `reply`, and the unwillingToPerform result follows them.
    if (output.reply) {
        try {
            for (const ldap::SearchHit& hit : hits) {
                output.reply({id, entry_converter_.convert_entry_to_search_result(hit), {}});
            }
            output.reply({id, ldap::SearchResultDone{}, {}});
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            logger_->exception("Error sending search results: " + error_message(error), error);
            send_done_(id, ldap::result_code::UNWILLING_TO_PERFORM, output);
        }
        return;
    }
    // the whole answer in one buffer, handed over once: one write for the client
    ldap::Bytes octets;
    try {
        // one allocation of the answer's size (the sizing pass also brings the entries into the cache)
        std::size_t size = LdapEntryConverter::MAX_SEARCH_RESULT_DONE_SIZE;
        for (const ldap::SearchHit& hit : hits) size += LdapEntryConverter::search_result_entry_size(id, hit);
        // Reserving leaves the buffer empty, so a failure in the sizing pass reaches the catch
        // with nothing to send. The total began with the bound for the closing message, which
        // leaves room for it after the last entry.
        octets.reserve(size);
        for (const ldap::SearchHit& hit : hits) LdapEntryConverter::append_search_result_entry(octets, id, hit);
        LdapEntryConverter::append_search_result_done(octets, id, ldap::result_code::SUCCESS);
    } catch (...) {
        // the entries encoded so far still go, then the failure's SearchResultDone
        const std::exception_ptr error = std::current_exception();
        logger_->exception("Error sending search results: " + error_message(error), error);
        if (!octets.empty()) {
            try {
                output.send(std::move(octets));
            } catch (...) {
                const std::exception_ptr failed = std::current_exception();
                logger_->exception("Error sending search results: " + error_message(failed), failed);
            }
        }
        send_done_(id, ldap::result_code::UNWILLING_TO_PERFORM, output);
        return;
    }
    // Kept apart from the encoding above because the buffer has been moved into `send` by the time
    // this can fail. There is nothing left to send again, so just the failure result is tried.
    try {
        output.send(std::move(octets));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logger_->exception("Error sending search results: " + error_message(error), error);
        send_done_(id, ldap::result_code::UNWILLING_TO_PERFORM, output);
    }
}

std::vector<ldap::SearchHit> LdapSearchRequestHandler::search_(
    const ldap::DirectoryTree& tree, const std::optional<ldap::Dn>& base_dn, int scope, const std::string& filter,
    const std::optional<std::vector<std::string>>& attributes, bool schema_query) const {
    if (schema_query) {
        // the request's base DN plays no part: the subschema entry answers
        const ldap::DirectoryEntry* subschema = tree.find(ldap::parse_dn("cn=subschema," + base_dn_));
        // With a base DN of "dc=example,dc=com" the entry looked up is
        // "cn=subschema,dc=example,dc=com". A tree without it gives a successful answer with no
        // entries, not an error. When it exists, the request's scope and filter still apply to it.
        if (!subschema) return {};
        return tree.search(*subschema, scope, filter, attributes);
    }
    if (!base_dn || base_dn->empty()) return tree.search(tree.root(), scope, filter, attributes);
    // The search runs inside the try along with the lookup, so a std::exception from either one
    // leads to the root search below. What that second search throws goes to answer_.
    try {
        return tree.search(tree.lookup(*base_dn), scope, filter, attributes);
    } catch (const std::exception& e) {
        // a base outside the snapshot is searched from its root, never answered noSuchObject
        logger_->debug("Lookup failed for base DN " + base_dn->to_string() + ", searching from root: " + e.what());
    }
    return tree.search(tree.root(), scope, filter, attributes);
}

// Sets the code and no diagnostic text, so the cause of a failure shows in the log and not at the
// client. Exceptions from the output stop here: callers use this on their own failure paths, and
// start_ must still get to `done`.
void LdapSearchRequestHandler::send_done_(std::int32_t message_id, std::int32_t code, const Output& output) const {
    ldap::SearchResultDone done;
    done.result.result_code = code;
    try {
        if (output.reply) {
            output.reply({message_id, std::move(done), {}});
        } else {
            ldap::Bytes octets;
            LdapEntryConverter::append_search_result_done(octets, message_id, code);
            output.send(std::move(octets));
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logger_->exception("Error sending search results: " + error_message(error), error);
    }
}

}  // namespace korvel
