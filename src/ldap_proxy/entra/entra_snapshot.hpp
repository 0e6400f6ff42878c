#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace korvel {

namespace ldap {
class DirectoryTree;
}

/// One fetched copy of an Entra tenant: the LDIF text and the directory tree
/// read from it once, shared by every search of every connection until the
/// cache fetches again.
struct EntraSnapshot {
    std::string ldif;
    std::shared_ptr<const ldap::DirectoryTree> tree;
};

/// Where the searches of an Entra-backed LDAP server get their snapshot
/// (the snapshot cache).
class EntraSnapshotSource {
public:
    /// Receives the snapshot, or the error of the fetch (then the snapshot
    /// is null).
    using Completion = std::function<void(std::exception_ptr, std::shared_ptr<const EntraSnapshot>)>;

    virtual ~EntraSnapshotSource() = default;

    /// Hands the current snapshot to `completion`, fetching a new one when
    /// there is none or it has expired. Loop thread only; `completion` runs on
    /// the loop, never inside this call.
    virtual void async_get_snapshot(Completion completion) = 0;
};

}  // namespace korvel
