#pragma once

#include <stdexcept>

namespace korvel::ldap {

/// A directory tree that cannot be built from its LDIF (an entry without its
/// parent, a DN that does not parse, a DN given twice, no entry at all), or a
/// search it cannot run (a filter it cannot evaluate, an unknown scope, a
/// base entry that does not exist).
class DirectoryTreeError : public std::runtime_error {
public:
    using runtime_error::runtime_error;
};

}  // namespace korvel::ldap
