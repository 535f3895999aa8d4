/*
 * Compares a built-in scheme with the stored rows and returns a plan, writing nothing itself. Both
 * planners first settle which built-in rows are written and only then look at name clashes,
 * because a clash can be solved by a rename only if the row holding the name is itself
 * overwritten. Their maps point into the stored vector, which must not change during the call.
 */
#include "cloud/services/rolescheme/writer.h"

#include <map>
#include <set>

#include <fmt/format.h>

namespace zc::services::rolescheme {

namespace dr = model::domainroles;
namespace gr = model::globalroles;

namespace {

// The dot check keeps siblings apart: "1.2.3" is below "1.2", but "1.20" is not.
bool AtOrBelow(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '.');
}

// A name no live row can bear at the same time: the row's own id keeps it apart.
std::string TemporaryName(int64_t id) { return fmt::format("~role-scheme-{}", id); }

}  // namespace

Result<TreePlan> PlanTreeWrite(const std::vector<dr::RoleNode>& scheme, const std::vector<dr::RoleNode>& stored) {
  std::map<std::string, const dr::RoleNode*> liveByPath, liveByName;
  std::set<std::string> removedPaths;
  for (const auto& n : stored) {
    if (n.HistoryTime) {
      removedPaths.insert(n.Path);
    } else {
      liveByPath[n.Path] = &n;
      liveByName[n.Name] = &n;
    }
  }
  TreePlan plan;
  std::vector<std::string> skippedTops;
  for (const auto& node : scheme) {
    bool below = false;
    for (const auto& top : skippedTops) below = below || AtOrBelow(node.Path, top);
    // A live node is written even below a skipped one. If 1.2 was removed and 1.2.1 is not live,
    // both are skipped; this needs parents to come first in the scheme.
    if (!liveByPath.contains(node.Path) && (below || removedPaths.contains(node.Path))) {
      if (!below) skippedTops.push_back(node.Path);
      plan.Skipped.push_back(node.Path);
      continue;
    }
    plan.Write.push_back(node);
  }
  std::set<std::string> written;
  for (const auto& n : plan.Write) written.insert(n.Path);
  std::set<int64_t> renamed;
  for (const auto& n : plan.Write) {
    auto holder = liveByName.find(n.Name);
    if (holder == liveByName.end() || holder->second->Path == n.Path) continue;
    const dr::RoleNode& other = *holder->second;
    if (!written.contains(other.Path)) {
      return Fail(NewError(fmt::format(
          "the role node \"{}\" at {} bears the name of the built-in role node at {}: rename or remove it first",
          other.Name, other.Path, n.Path)));
    }
    // When two stored nodes swap names, each gets a temporary one, so neither write meets a taken
    // name. The set of ids keeps a row from being renamed twice.
    if (renamed.insert(other.ID).second) {
      dr::RoleNode moved = other;
      moved.Children.clear();
      moved.Name = TemporaryName(other.ID);
      plan.Renames.push_back(std::move(moved));
    }
  }
  return plan;
}

Result<GlobalPlan> PlanGlobalWrite(const std::vector<BuiltInGlobalRole>& set, const std::vector<gr::GlobalRole>& stored) {
  std::map<std::string, const gr::GlobalRole*> byUID, byName;
  for (const auto& r : stored) {
    byUID[r.UID] = &r;
    byName[r.Name] = &r;
  }
  std::set<std::string> uids;
  GlobalPlan plan;
  for (const auto& role : set) {
    if (!role.Permissions) {
      return Fail(NewError(fmt::format("the built-in global role \"{}\" (uid {}) has no permission set", role.Name,
                                       role.UID)));
    }
    uids.insert(role.UID);
    plan.Write.push_back(gr::GlobalRole{.UID = role.UID, .Name = role.Name, .Permissions = *role.Permissions});
  }
  std::set<int64_t> renamed;
  for (const auto& role : plan.Write) {
    auto holder = byName.find(role.Name);
    if (holder == byName.end() || holder->second->UID == role.UID) continue;
    const gr::GlobalRole& other = *holder->second;
    // A role outside the set would never get a proper name back. Going from zarnexOneGeneric to
    // rerozManagedVMS, "Manager" is held by uid::kManager, which the new set lacks, so the plan
    // fails.
    if (!uids.contains(other.UID)) {
      return Fail(NewError(fmt::format(
          "the global role \"{}\" (uid {}) bears the name of the built-in role with uid {}: rename or remove it first",
          other.Name, other.UID, role.UID)));
    }
    if (renamed.insert(other.ID).second) {
      gr::GlobalRole moved = other;
      moved.Name = TemporaryName(other.ID);
      plan.Renames.push_back(std::move(moved));
    }
  }
  return plan;
}

}  // namespace zc::services::rolescheme
