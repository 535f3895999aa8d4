#include "cloud/model/listmoves.h"

#include <unordered_map>
#include <unordered_set>

namespace zc::model {

std::vector<int64_t> UniqueListIDs(const std::vector<int64_t>& ids) {
  std::unordered_set<int64_t> seen;
  std::vector<int64_t> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

ListsChangedByMove ListsChangedByNodeMove(const std::vector<int64_t>& boundToNode,
                                          const std::vector<int64_t>& reachingOldParent,
                                          const std::vector<int64_t>& reachingNewParent) {
  const auto direct = UniqueListIDs(boundToNode), old = UniqueListIDs(reachingOldParent),
             fresh = UniqueListIDs(reachingNewParent);
  const std::unordered_set<int64_t> directSet(direct.begin(), direct.end());
  std::unordered_map<int64_t, int> counts;
  for (int64_t id : old) ++counts[id];
  for (int64_t id : fresh) ++counts[id];
  ListsChangedByMove out;
  for (int64_t id : old) {
    if (!directSet.contains(id) && counts[id] == 1) out.Lost.push_back(id);
  }
  for (int64_t id : fresh) {
    if (!directSet.contains(id) && counts[id] == 1) out.Gained.push_back(id);
  }
  return out;
}

}  // namespace zc::model
