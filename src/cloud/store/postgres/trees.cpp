// The user and domain trees: lookups, the name search, group numbering, duplicate-name checks,
// renames, inserts and the move of a domain subtree. Paths are ltree values; "at or below P" is
// `path <@ P`, "exactly one level below P" is `path <@ P AND nlevel(path) = nlevel(P) + 1`.
// A move rewrites the leading part of each path: the node itself becomes `new`, a descendant
// `new || subpath(path, nlevel(old))`.
#include <algorithm>
#include <unordered_map>

#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/shared_statements.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

constexpr size_t kUserNodeBatch = 1000;
constexpr std::string_view kNameSearchSpecials = "[]$(),;*.+<>{}^?#\\";

// ---- user nodes ----

const pg::Statement kFindUserNodeByUser("SELECT * FROM user_nodes WHERE user_id = $1 AND history_time IS NULL");
const pg::Statement kFindUserNodesByUserIDs(
    "SELECT * FROM user_nodes WHERE user_id = ANY($1) AND history_time IS NULL");
const pg::Statement kIsUserHasManyUserNodes(
    "SELECT count(*) > 1 FROM user_nodes WHERE user_id = $1 AND history_time IS NULL");
const pg::Statement kFilterUserIDsWithSingleNode(
    "SELECT user_id FROM user_nodes WHERE user_id = ANY($1) GROUP BY user_id HAVING count(*) = 1");
const pg::Statement kIsUserHasUserNode(
    "SELECT EXISTS (SELECT 1 FROM user_nodes WHERE user_id = $1 AND history_time IS NULL)");
const pg::Statement kFindUserNodeByID(
    "SELECT un.*, u.name AS user_name, u.surname AS user_surname FROM user_nodes un "
    "LEFT JOIN users u ON u.id = un.user_id WHERE un.id = $1 AND un.history_time IS NULL");
const pg::Statement kFindUserNodesByIDs("SELECT * FROM user_nodes WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kFindUserNodeByPath(
    "SELECT un.*, u.name AS user_name, u.surname AS user_surname FROM user_nodes un "
    "LEFT JOIN users u ON u.id = un.user_id WHERE un.path = $1::ltree AND un.history_time IS NULL");
const pg::Statement kFindUserNodesByPathList(
    "SELECT un.*, u.name AS user_name, u.surname AS user_surname FROM user_nodes un "
    "LEFT JOIN users u ON u.id = un.user_id WHERE un.path = ANY($1::ltree[]) AND un.history_time IS NULL "
    "ORDER BY un.path");
// The rank of a text is the number of characters before the last place where the pattern
// matches in it (none without a match); a user node ranks by the best of its three texts.
const pg::Statement kFindUserNodeByNamePart(
    "SELECT un.*, u.name AS user_name, u.surname AS user_surname FROM user_nodes un "
    "LEFT JOIN users u ON u.id = un.user_id "
    "WHERE un.history_time IS NULL AND (lower(un.name) ~ lower($1) OR lower(u.name) ~ lower($1) "
    "OR lower(u.surname) ~ lower($1)) "
    "ORDER BY LEAST(length(substring(lower(un.name) FROM '^(.*)(?:' || lower($1) || ')')), "
    "length(substring(lower(u.name) FROM '^(.*)(?:' || lower($1) || ')')), "
    "length(substring(lower(u.surname) FROM '^(.*)(?:' || lower($1) || ')'))) NULLS LAST, un.name "
    "LIMIT 10");

// ---- domain nodes ----

// Service-domain rule: a group, or the node of a domain that is not a service domain.
const pg::Statement kFindDomainNodeByDomainID(
    "SELECT * FROM domain_nodes WHERE domain_id = $1 AND history_time IS NULL");
const pg::Statement kFindDomainNodeByDomainName(
    "SELECT dn.* FROM domain_nodes dn JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.history_time IS NULL AND d.history_time IS NULL "
    "AND lower(btrim(d.name, E' \\t\\n\\r\\v\\f')) = lower(btrim($1, E' \\t\\n\\r\\v\\f')) LIMIT 1");
// The same match, two rows at most: whether an address names one domain or several.
const pg::Statement kFindDomainNodesByDomainName(
    "SELECT dn.* FROM domain_nodes dn JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.history_time IS NULL AND d.history_time IS NULL "
    "AND lower(btrim(d.name, E' \\t\\n\\r\\v\\f')) = lower(btrim($1, E' \\t\\n\\r\\v\\f')) "
    "ORDER BY dn.id LIMIT 2");
const pg::Statement kFindDomainNodeByID(
    "SELECT dn.* FROM domain_nodes dn LEFT JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.id = $1 AND dn.history_time IS NULL AND (dn.domain_id IS NULL OR d.is_service = false)");
// FOR SHARE: a deletion of the node (an update of its row) waits for the reader's commit, and a
// reader that meets a deletion waits for it and then finds no live node.
const pg::Statement kFindDomainNodeByIDForShare(
    "SELECT dn.* FROM domain_nodes dn LEFT JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.id = $1 AND dn.history_time IS NULL AND (dn.domain_id IS NULL OR d.is_service = false) FOR SHARE OF dn");
const pg::Statement kFindDomainNodesByIDs(
    "SELECT dn.* FROM domain_nodes dn LEFT JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.id = ANY($1) AND dn.history_time IS NULL AND (dn.domain_id IS NULL OR d.is_service = false)");
const pg::Statement kFindDomainNodeByPath(
    "SELECT dn.* FROM domain_nodes dn LEFT JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.path = $1::ltree AND dn.history_time IS NULL AND (dn.domain_id IS NULL OR d.is_service = false)");
const pg::Statement kFindDomainNodesByPathList(
    "SELECT dn.* FROM domain_nodes dn LEFT JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.path = ANY($1::ltree[]) AND dn.history_time IS NULL AND (dn.domain_id IS NULL OR d.is_service = false) "
    "ORDER BY dn.path");
const pg::Statement kListDomainNodeChildren(
    "SELECT c.* FROM domain_nodes p JOIN domain_nodes c ON c.path <@ p.path AND nlevel(c.path) = nlevel(p.path) + 1 "
    "LEFT JOIN domain d ON d.id = c.domain_id "
    "WHERE p.id = $1 AND c.history_time IS NULL AND (c.domain_id IS NULL OR d.is_service = false) ORDER BY c.name");
const pg::Statement kFindDomainNodeAllLeaves(
    "SELECT * FROM domain_nodes WHERE path <@ $1::ltree AND domain_id IS NOT NULL AND history_time IS NULL");
const pg::Statement kGetDomainGroupDomainIDs(
    "SELECT domain_id FROM domain_nodes WHERE path <@ $1::ltree AND domain_id IS NOT NULL "
    "AND history_time IS NULL AND is_hidden = false");
const pg::Statement kGetDomainIDsInDomainNode(
    "SELECT c.domain_id FROM domain_nodes p JOIN domain_nodes c ON c.path <@ p.path "
    "WHERE p.id = $1 AND c.domain_id IS NOT NULL AND c.history_time IS NULL AND c.is_hidden = false");
const pg::Statement kFindDomainNodeLeavesByIDs(
    "SELECT * FROM domain_nodes WHERE id = ANY($1) AND history_time IS NULL");
// Group children of the node (live and soft-deleted); their last labels are numbers.
const pg::Statement kGetDomainNodeGroupWithMaxPathByID(
    "SELECT COALESCE(max(ltrim(subpath(c.path, -1)::text)::bigint), 0) FROM domain_nodes p "
    "JOIN domain_nodes c ON c.path <@ p.path AND nlevel(c.path) = nlevel(p.path) + 1 "
    "WHERE p.id = $1 AND c.domain_id IS NULL");
const pg::Statement kFindDomainNodeByNamePart(
    "SELECT * FROM domain_nodes WHERE history_time IS NULL AND lower(name) ~ lower($1) "
    "ORDER BY length(substring(lower(name) FROM '^(.*)(?:' || lower($1) || ')')) NULLS LAST, name LIMIT 10");
const pg::Statement kFindDomainNodeByNamePartWithDomainListFilter(
    "SELECT * FROM domain_nodes WHERE history_time IS NULL AND id = ANY($2) AND lower(name) ~ lower($1) "
    "ORDER BY length(substring(lower(name) FROM '^(.*)(?:' || lower($1) || ')')) NULLS LAST, name LIMIT 10");

// ---- names ----

const pg::Statement kCheckIfParentHasDomainNodeWithTheSameName(
    "SELECT EXISTS (SELECT 1 FROM domain_nodes WHERE history_time IS NULL AND domain_id IS NULL "
    "AND path <@ $2::ltree AND nlevel(path) = nlevel($2::ltree) + 1 AND id <> $1 AND lower(name) = lower($3))");
const pg::Statement kCheckIfParentHasUserNodeWithTheSameName(
    "SELECT EXISTS (SELECT 1 FROM user_nodes WHERE history_time IS NULL AND user_id IS NULL "
    "AND path <@ $2::ltree AND nlevel(path) = nlevel($2::ltree) + 1 AND id <> $1 AND lower(name) = lower($3))");
const pg::Statement kUpdateDomainNodeName("UPDATE domain_nodes SET name = $2 WHERE id = $1");
const pg::Statement kUpdateDomainNodeNameByDomainId("UPDATE domain_nodes SET name = $2 WHERE domain_id = $1");

// ---- writes ----

const pg::Statement kLockDomainNode("SELECT id FROM domain_nodes WHERE id = $1 FOR UPDATE");
const pg::Statement kInsertDomainNodeWithGeneratingPath(
    "INSERT INTO domain_nodes (path, name) VALUES ($2::ltree || (COALESCE((SELECT max(ltrim(subpath(c.path, -1)::text)"
    "::bigint) FROM domain_nodes p JOIN domain_nodes c ON c.path <@ p.path AND nlevel(c.path) = nlevel(p.path) + 1 "
    "WHERE p.id = $1 AND c.domain_id IS NULL), 0) + 1)::text::ltree, $3) RETURNING *");
const pg::Insert<dr::DomainNode> kInsertDomainNode("domain_nodes",
                                                   {"path", "name", "domain_id", "history_time", "is_hidden"}, {"id"});
// Update-else-insert keyed by path, live or soft-deleted. The requests that call it hold the user
// tree's lock (LockUserTree), so two of them never insert one path at once; the built-in
// administrators made at start get the nodes of users just made. Not an insert-or-update on the
// path's index: a path computed twice fails on it rather than renaming the node the other request
// made, and the failure sends a caller whose snapshot predates that node round again.
const pg::Statement kInsertUserNode(
    "WITH upd AS (UPDATE user_nodes SET path = $1, name = $2, user_id = $3, history_time = $4, type = $5 "
    "WHERE path = $1 RETURNING id), "
    "ins AS (INSERT INTO user_nodes (path, name, user_id, history_time, type) "
    "SELECT $1, $2, $3, $4, $5 WHERE NOT EXISTS (SELECT 1 FROM upd) RETURNING id) "
    "SELECT id FROM upd UNION ALL SELECT id FROM ins");
// A node whose path exists is updated and comes back to life under its old id.
const pg::Statement kInsertUserNodesBatch(
    "INSERT INTO user_nodes (path, name, user_id, type) "
    "SELECT p, n, u, y FROM unnest($1::ltree[], $2::varchar[], $3::bigint[], $4::varchar[]) "
    "WITH ORDINALITY AS t(p, n, u, y, o) "
    "ORDER BY o "
    "ON CONFLICT (path) DO UPDATE SET name = EXCLUDED.name, user_id = EXCLUDED.user_id, type = EXCLUDED.type, "
    "history_time = EXCLUDED.history_time RETURNING id, path");
const pg::Statement kMoveDomainSubtree(
    "UPDATE domain_nodes SET path = CASE WHEN path = $1::ltree THEN $2::ltree "
    "ELSE $2::ltree || subpath(path, nlevel($1::ltree)) END WHERE path <@ $1::ltree");

struct insertUserNodesResult {
  int64_t ID = 0;
  std::string Path;
};

// The longest name a node or a user holds, in characters (user and domain nodes: varchar(256);
// users' names and surnames: fewer).
constexpr size_t kLongestName = 256;

size_t Characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The parts a name can hold: a part longer than any name matches none, and is left out before it
// reaches the database (whose regular expressions refuse a pattern of tens of thousands of
// characters as too complex).
std::vector<std::string> MatchableParts(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (Characters(p) <= kLongestName) out.push_back(p);
  }
  return out;
}

// The parts joined with "|" and every regular-expression character but "|" escaped: a pattern
// that matches any one part, each taken literally.
std::string NameSearchPattern(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('|');
    for (char c : parts[i]) {
      if (kNameSearchSpecials.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

}  // namespace zc::store

template <>
struct zc::pg::Columns<zc::store::insertUserNodesResult> {
  using T = zc::store::insertUserNodesResult;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("path", &T::Path));
};

namespace zc::store {

// ---- user-node lookups ---------------------------------------------------------------------------------

Error RolePQStore::FindUserNodeByUser(model::DBContext& ctx, const model::User& user, dr::UserNode& node) {
  auto nodes = selectAll<dr::UserNode>(ctx, kFindUserNodeByUser, user.ID);
  if (!nodes) return nodes.error();
  if (nodes->empty()) return ErrEntryNotFound();
  node = std::move(nodes->front());
  return nodes->size() > 1 ? ErrMoreThanOneUserNodeForUser() : Error();
}

Result<std::vector<dr::UserNode>> RolePQStore::FindUserNodesByUserIDs(model::DBContext& ctx,
                                                                      const std::vector<int64_t>& userIDs) {
  return selectAll<dr::UserNode>(ctx, kFindUserNodesByUserIDs, pg::In(userIDs));
}

Result<std::vector<dr::UserNode>> RolePQStore::FindUserNodesByUsersIds(model::DBContext& ctx,
                                                                       const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return std::vector<dr::UserNode>{};
  return FindUserNodesByUserIDs(ctx, userIDs);
}

Result<bool> RolePQStore::IsUserHasManyUserNodes(model::DBContext& ctx, int64_t userID) {
  return getOne<bool>(ctx, kIsUserHasManyUserNodes, userID);
}

Result<std::vector<int64_t>> RolePQStore::FilterUserIDsWithSingleNode(model::DBContext& ctx,
                                                                     const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return std::vector<int64_t>{};
  return selectAll<int64_t>(ctx, kFilterUserIDsWithSingleNode, pg::In(userIDs));
}

Result<bool> RolePQStore::IsUserHasUserNode(model::DBContext& ctx, int64_t userID) {
  return getOne<bool>(ctx, kIsUserHasUserNode, userID);
}

Result<dr::UserNode> RolePQStore::FindUserNodeByID(model::DBContext& ctx, int64_t id) {
  return getOne<dr::UserNode>(ctx, kFindUserNodeByID, id);
}

Result<std::vector<dr::UserNode>> RolePQStore::FindUserNodesByIDs(model::DBContext& ctx,
                                                                  const std::vector<int64_t>& ids) {
  return selectAll<dr::UserNode>(ctx, kFindUserNodesByIDs, pg::In(ids));
}

Result<dr::UserNode> RolePQStore::FindUserNodeByPath(model::DBContext& ctx, const std::string& path) {
  return getOne<dr::UserNode>(ctx, kFindUserNodeByPath, path);
}

Result<std::vector<dr::UserNode>> RolePQStore::FindUserNodesByPathList(model::DBContext& ctx,
                                                                       const std::vector<std::string>& paths) {
  return selectAll<dr::UserNode>(ctx, kFindUserNodesByPathList, pg::In(paths));
}

Result<std::vector<dr::UserNode>> RolePQStore::FindUserNodeByNamePart(model::DBContext& ctx,
                                                                      const std::vector<std::string>& search) {
  const auto parts = MatchableParts(search);
  if (parts.empty() && !search.empty()) return std::vector<dr::UserNode>{};
  return selectAll<dr::UserNode>(ctx, kFindUserNodeByNamePart, NameSearchPattern(parts));
}

// ---- domain-node lookups -------------------------------------------------------------------------------

Result<dr::DomainNode> RolePQStore::FindDomainNodeByDomainID(model::DBContext& ctx, int64_t domainID) {
  return getOne<dr::DomainNode>(ctx, kFindDomainNodeByDomainID, domainID);
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodesByDomainName(model::DBContext& ctx,
                                                                             const std::string& name) {
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodesByDomainName, name);
}

Result<dr::DomainNode> RolePQStore::FindDomainNodeByDomainName(model::DBContext& ctx, const std::string& name) {
  return getOne<dr::DomainNode>(ctx, kFindDomainNodeByDomainName, name);
}

Result<dr::DomainNode> RolePQStore::FindDomainNodeByID(model::DBContext& ctx, int64_t id) {
  return getOne<dr::DomainNode>(ctx, kFindDomainNodeByID, id);
}

Result<dr::DomainNode> RolePQStore::FindDomainNodeByIDForShare(model::DBContext& ctx, int64_t id) {
  // The tree's lock first, shared: a move, which holds it alone while it rewrites the paths of a
  // subtree, is never waited for by a reader that holds one of those rows already.
  if (auto err = exec(ctx, sql::kAdvisoryXactLockShared, std::string("domain_nodes")); err) return Fail(err);
  return getOne<dr::DomainNode>(ctx, kFindDomainNodeByIDForShare, id);
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodesByIDs(model::DBContext& ctx,
                                                                      const std::vector<int64_t>& ids) {
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodesByIDs, pg::In(ids));
}

Result<dr::DomainNode> RolePQStore::FindDomainNodeByPath(model::DBContext& ctx, const std::string& path) {
  return getOne<dr::DomainNode>(ctx, kFindDomainNodeByPath, path);
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodesByPathList(model::DBContext& ctx,
                                                                           const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<dr::DomainNode>{};
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodesByPathList, pg::In(paths));
}

Result<std::vector<dr::DomainNode>> RolePQStore::ListDomainNodeChildren(model::DBContext& ctx, int64_t nodeID) {
  return selectAll<dr::DomainNode>(ctx, kListDomainNodeChildren, nodeID);
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodeAllLeaves(model::DBContext& ctx,
                                                                         const std::string& path) {
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodeAllLeaves, path);
}

Result<std::vector<int64_t>> RolePQStore::GetDomainGroupDomainIDs(model::DBContext& ctx, const std::string& path) {
  return selectAll<int64_t>(ctx, kGetDomainGroupDomainIDs, path);
}

Result<std::vector<int64_t>> Store::GetDomainIDsInDomainNode(model::DBContext& ctx, int64_t domainNodeID) {
  return selectAll<int64_t>(ctx, kGetDomainIDsInDomainNode, domainNodeID);
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodeLeavesByIDs(model::DBContext& ctx,
                                                                           const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<dr::DomainNode>{};
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodeLeavesByIDs, pg::In(ids));
}

Result<int64_t> RolePQStore::GetDomainNodeGroupWithMaxPathByID(model::DBContext& ctx, int64_t nodeID) {
  return getOne<int64_t>(ctx, kGetDomainNodeGroupWithMaxPathByID, nodeID);
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodeByNamePart(model::DBContext& ctx,
                                                                          const std::vector<std::string>& search) {
  const auto parts = MatchableParts(search);
  if (parts.empty() && !search.empty()) return std::vector<dr::DomainNode>{};
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodeByNamePart, NameSearchPattern(parts));
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodeByNamePartWithDomainListFilter(
    model::DBContext& ctx, const std::vector<std::string>& search, const std::vector<int64_t>& nodeIDs) {
  const auto parts = MatchableParts(search);
  if (parts.empty() || nodeIDs.empty()) return std::vector<dr::DomainNode>{};
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodeByNamePartWithDomainListFilter, NameSearchPattern(parts),
                                   pg::In(nodeIDs));
}

// ---- names ---------------------------------------------------------------------------------------------

Result<bool> RolePQStore::CheckIfParentHasDomainNodeWithTheSameName(model::DBContext& ctx, int64_t exceptID,
                                                                    const std::string& parentPath,
                                                                    const std::string& name) {
  return getOne<bool>(ctx, kCheckIfParentHasDomainNodeWithTheSameName, exceptID, parentPath, name);
}

Result<bool> RolePQStore::CheckIfParentHasUserNodeWithTheSameName(model::DBContext& ctx, int64_t exceptID,
                                                                  const std::string& parentPath,
                                                                  const std::string& name) {
  return getOne<bool>(ctx, kCheckIfParentHasUserNodeWithTheSameName, exceptID, parentPath, name);
}

Error RolePQStore::UpdateDomainNodeName(model::DBContext& ctx, int64_t id, const std::string& name) {
  return exec(ctx, kUpdateDomainNodeName, id, name);
}

Error RolePQStore::UpdateDomainNodeNameByDomainId(model::DBContext& ctx, int64_t domainID, const std::string& name) {
  return exec(ctx, kUpdateDomainNodeNameByDomainId, domainID, name);
}

// ---- writes --------------------------------------------------------------------------------------------

Result<dr::DomainNode> RolePQStore::InsertDomainNodeWithGeneratingPath(model::DBContext& ctx, int64_t parentID,
                                                                       const std::string& parentPath,
                                                                       const std::string& name) {
  if (auto err = exec(ctx, kLockDomainNode, parentID); err) return Fail(err);
  return getOne<dr::DomainNode>(ctx, kInsertDomainNodeWithGeneratingPath, parentID, parentPath, name);
}

Error RolePQStore::InsertDomainNode(model::DBContext& ctx, dr::DomainNode& node) {
  if (auto err = doWithConn(ctx, [&](const pg::Runner& r) { return kInsertDomainNode.One(r, node); }); err) return err;
  if (!node.DomainID) return Error();
  return createDomainDirectPolicies(ctx, *node.DomainID);
}

Result<bool> RolePQStore::FindOrInsertDomainNode(model::DBContext& ctx, dr::DomainNode& node) {
  if (node.DomainID) {
    auto found = FindDomainNodeByDomainID(ctx, *node.DomainID);
    if (found) {
      node = std::move(*found);
      return false;
    }
    if (!IsPGNoRowsErr(found.error())) return Fail(found.error());
  }
  if (auto err = InsertDomainNode(ctx, node); err) return Fail(err);
  return true;
}

Error RolePQStore::InsertUserNode(model::DBContext& ctx, dr::UserNode& node) {
  const auto row = dr::UserNodeOrigin::From(node);
  auto id = getOne<int64_t>(ctx, kInsertUserNode, row.Path, row.Name, row.UserID, row.DeletedAt, row.Type);
  if (!id) return Errorf("failed to insert user node: {}", id.error());
  node.ID = *id;
  if (node.UserID) {
    if (auto err = reCreateUsersDirectPolicies(ctx, {*node.UserID}); err) {
      return Errorf("failed to re-create users direct policies: {}", err);
    }
  }
  return Error();
}

namespace {

// One multi-row insert-or-update of a batch of user nodes; returned ids go back by path.
Error InsertUserNodesBatch(RolePQStore& s, model::DBContext& ctx, std::span<dr::UserNode> batch) {
  if (batch.empty()) return Error();
  std::unordered_map<std::string, size_t> byPath;
  std::vector<std::string> paths, names;
  std::vector<std::optional<int64_t>> users;
  std::vector<std::optional<std::string>> types;
  for (size_t i = 0; i < batch.size(); ++i) {
    byPath[batch[i].Path] = i;
    paths.push_back(batch[i].Path);
    names.push_back(batch[i].Name);
    users.push_back(batch[i].UserID);
    types.push_back(batch[i].Type);
  }
  std::vector<insertUserNodesResult> rows;
  auto err = s.doWithConn(ctx, [&](const pg::Runner& r) {
    return r.SelectInto(rows, kInsertUserNodesBatch, paths, names, users, types);
  });
  if (err) return err;
  if (rows.size() != batch.size()) return Errorf("expected {} results, got {}", batch.size(), rows.size());
  for (const auto& row : rows) {
    auto it = byPath.find(row.Path);
    if (it == byPath.end()) return Errorf("returned path {} not found in input user nodes", row.Path);
    batch[it->second].ID = row.ID;
  }
  return s.reCreateUsersDirectPoliciesIfNeeded(ctx, batch);
}

}  // namespace

Error RolePQStore::InsertUserNodes(model::DBContext& ctx, std::vector<dr::UserNode>& nodes) {
  for (size_t start = 0; start < nodes.size(); start += kUserNodeBatch) {
    const size_t end = std::min(nodes.size(), start + kUserNodeBatch);
    auto batch = std::span<dr::UserNode>(nodes).subspan(start, end - start);
    if (auto err = InsertUserNodesBatch(*this, ctx, batch); err) {
      return Errorf("failed to insert user nodes batch [{}:{}]: {}", start, end, err);
    }
  }
  return Error();
}

Error RolePQStore::UpdateDomainNodeParent(model::DBContext& ctx, const dr::DomainNode& node,
                                          const std::string& newPath) {
  auto domains = GetDomainIDsInDomainNode(ctx, node.ID);
  if (!domains) return Errorf("GetDomainIDsInDomainNode failed: {}", domains.error());
  if (auto err = exec(ctx, kMoveDomainSubtree, node.Path, newPath); err) {
    return Errorf("failed update domain node parent, with error: {}", err);
  }
  return reCreateDomainsDirectPolicies(ctx, *domains);
}

}  // namespace zc::store
