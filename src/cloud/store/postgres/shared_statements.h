// Statements of one store area that another area's operation also runs (in a pipeline with its
// own): declared here, defined beside their own operations.
#pragma once

#include "common/pg/statement.h"

namespace zc::store::sql {

extern const pg::Statement kGetUserRoles;                    // global_roles.cpp
extern const pg::Statement kGetDomainFields;                 // domain_fields.cpp
extern const pg::Statement kGetUserMaxInactiveLogoutTTLMin;  // user_groups.cpp
extern const pg::Statement kGetUserByID;                     // users.cpp
// A transaction-scoped advisory lock on a name ($1, hashed into the locks' 64-bit key space).
extern const pg::Statement kAdvisoryXactLock;                // access_upkeep.cpp
// The same lock in shared mode: held beside other shared holders, never beside the lock itself.
extern const pg::Statement kAdvisoryXactLockShared;          // access_upkeep.cpp

}  // namespace zc::store::sql
