#pragma once

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ldap_proxy/entra/entra_snapshot.hpp"
#include "proto/ldap/directory_tree.hpp"

namespace korvel::test {

/// Hands out one snapshot built once from an LDIF text, on a later turn of
/// the loop; or, while an error is set, that error.
class FakeEntraSnapshotSource : public EntraSnapshotSource {
public:
    FakeEntraSnapshotSource(boost::asio::io_context& io, const std::string& ldif) : io_(io) {
        auto snapshot = std::make_shared<EntraSnapshot>();
        snapshot->ldif = ldif;
        snapshot->tree = ldap::DirectoryTree::from_ldif(ldif);
        snapshot_ = std::move(snapshot);
    }

    void async_get_snapshot(Completion completion) override {
        ++calls;
        boost::asio::post(io_, [completion = std::move(completion), error = error, snapshot = snapshot_] {
            completion(error, error ? nullptr : snapshot);
        });
    }

    /// The error of every fetch from now on (null: fetches succeed again).
    std::exception_ptr error;
    /// How many snapshots were asked for.
    int calls = 0;

    /// Replaces the snapshot handed out (for one without a tree).
    void set_snapshot(std::shared_ptr<const EntraSnapshot> snapshot) { snapshot_ = std::move(snapshot); }

private:
    boost::asio::io_context& io_;
    std::shared_ptr<const EntraSnapshot> snapshot_;
};

}  // namespace korvel::test
