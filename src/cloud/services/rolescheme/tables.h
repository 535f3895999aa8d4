// The scheme tables as the builders of scheme.cpp read them (internal to the library).
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace zc::services::rolescheme::tables {

using Names = std::initializer_list<std::string_view>;
using Pairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// One node of a domain role tree.
struct NodeRow {
  std::string_view Path, Name, VMSRoleName;
  bool DomainOnly = false;
  bool EveryPerm = false;  // holds every domain permission of the catalogue (Perms unused)
  Names Perms = {};        // domain permissions
  Names More = {};         // and these (a row that extends another's list)
  Names Features = {};     // feature accesses, stored as FeatureAccess1, FeatureAccess2, ... in order
  Pairs Vms = {};          // the other VMS permissions, key and value name
};

// Which permission set a global role carries.
enum class Held {
  Listed,  // the names of Perms (none: an empty set)
  Every,   // every global permission of the catalogue
};

struct GlobalRoleRow {
  std::string_view UID, Name;
  Names Perms = {};
  Held Kind = Held::Listed;
};

struct DomainTree {
  std::span<const NodeRow> Nodes;
  std::string_view AdminVMSRoleName = "admin";
};

// The tree and the set of a scheme name; the default ones for a name no scheme bears.
DomainTree TreeOf(std::string_view scheme);
std::span<const GlobalRoleRow> GlobalSetOf(std::string_view scheme);
const NodeRow& ServiceDomainRoleRow();

}  // namespace zc::services::rolescheme::tables
