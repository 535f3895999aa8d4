// How a built-in scheme meets the rows already stored: what the start-up writer writes, what it
// must rename out of the way first, what it leaves, and when it must refuse. Pure functions over
// the stored rows, so that the services only read, then write what the plan says.
#pragma once

#include <string>
#include <vector>

#include "cloud/model/domainroles/records.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/services/rolescheme/scheme.h"
#include "common/error.h"

namespace zc::services::rolescheme {

// Writing a domain role tree. Nodes are matched to live stored nodes by path: a match is
// overwritten, else the node is inserted. A path that only a removed node holds cannot take a new
// node (paths stay unique with the removed ones): such a node, and the scheme's nodes below it that
// are not live, stay removed. Live names are unique, so a live node the scheme does not overwrite that bears the
// name of a scheme node at another path makes the tree impossible to write: refused, naming both.
// Stored nodes the scheme overwrites and whose names another scheme node takes are renamed out of
// the way first.
struct TreePlan {
  std::vector<model::domainroles::RoleNode> Write;    // in scheme order
  std::vector<model::domainroles::RoleNode> Renames;  // stored rows with a temporary name
  std::vector<std::string> Skipped;                   // paths of scheme nodes left removed
};
Result<TreePlan> PlanTreeWrite(const std::vector<model::domainroles::RoleNode>& scheme,
                               const std::vector<model::domainroles::RoleNode>& stored);

// Writing a global role set. Roles are matched by UID: a match gets the name and the permission
// set, else a row is added; rank, deprecated flag and type stay. A role without a permission set
// is refused, and so is a stored role outside the set (by UID) that bears a name of the set.
struct GlobalPlan {
  std::vector<model::globalroles::GlobalRole> Write;    // in set order
  std::vector<model::globalroles::GlobalRole> Renames;  // stored rows with a temporary name
};
Result<GlobalPlan> PlanGlobalWrite(const std::vector<BuiltInGlobalRole>& set,
                                   const std::vector<model::globalroles::GlobalRole>& stored);

}  // namespace zc::services::rolescheme
