// What face and plate lists share about their bindings to the domain tree: ids without repeats,
// and what moving a node changes about the lists that reach it.
#pragma once

#include <cstdint>
#include <vector>

namespace zc::model {

// The ids without repeats, first occurrences kept in their order.
std::vector<int64_t> UniqueListIDs(const std::vector<int64_t>& ids);

// What moving a node of the domain tree changes about the watch lists (face or plate lists) that
// reach it: the lists reaching the old parent that it no longer reaches, and those reaching the
// new parent that it reaches now, each in its order without repeats. Lists bound to the moved node
// itself moved with it, and lists reaching both parents still reach it: neither changes.
struct ListsChangedByMove {
  std::vector<int64_t> Lost, Gained;
};
ListsChangedByMove ListsChangedByNodeMove(const std::vector<int64_t>& boundToNode,
                                          const std::vector<int64_t>& reachingOldParent,
                                          const std::vector<int64_t>& reachingNewParent);

}  // namespace zc::model
