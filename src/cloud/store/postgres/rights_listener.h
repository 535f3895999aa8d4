// The listener told of the users whose global rights a store write may have narrowed: a
// membership ended, a group's role changed or the group deleted, a role's permissions cut or the
// role deleted. The group and role writes of the store tell it after their commit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"

namespace zc::store {

class Store;

using RightsNarrowedFunc = std::function<void(model::DBContext&, const std::vector<int64_t>& userIDs)>;

// Sets the listener of the store and of every copy of it (they share its pool), in place of an
// earlier one; none: nothing is told.
void OnGlobalRightsNarrowed(const Store& store, RightsNarrowedFunc fn);
// Tells the store's listener of the users after the commit of ctx (at once without a transaction).
void GlobalRightsNarrowed(const Store& store, model::DBContext& ctx, std::vector<int64_t> userIDs);

}  // namespace zc::store
