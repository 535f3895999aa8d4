// The VMS role names of a domain kept in step with what the domain's VMS reports: names it added are
// created with their site, names it changed are renamed, names it dropped are marked deleted; new
// names get role-sync audit records and every applied report asks for the domain's security
// synchronisation. A report equal to the last applied one within 30 s is skipped.
//
// The hash of a report is kept only once its changes have committed: a report whose sync failed is
// applied again when it comes back. Dropped names are marked deleted before any rename, and
// renames go through temporary names first, so that names that change places never meet on the
// unique index of a domain's live names.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "cloud/errors/entity.h"
#include "cloud/service/role/internal.h"
#include "cloud/service/role/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "common/crypto/encryption.h"
#include "common/json/codec.h"

namespace zc::service::role {

namespace {

constexpr auto kHashLifetime = std::chrono::seconds(30);

// One reported role as the hash reads it.
struct hashedRole {
  int64_t RerozID = 0;
  std::string Comment, Index, Name, Supervisor, TimezoneID;
};

}  // namespace
}  // namespace zc::service::role

template <>
struct zc::json::Describe<zc::service::role::hashedRole> {
  using T = zc::service::role::hashedRole;
  static constexpr auto fields =
      zc::Fields(Field("RerozID", &T::RerozID), Field("Comment", &T::Comment), Field("Index", &T::Index),
                      Field("Name", &T::Name), Field("Supervisor", &T::Supervisor), Field("TimezoneID", &T::TimezoneID));
};

namespace zc::service::role {

namespace {

// The MD5 digest of the report's JSON as received: an array of objects in the received order.
Result<std::string> ReportHash(const std::vector<dr::RoleZarnexNextParams>& roles) {
  std::string text = "[";
  for (size_t i = 0; i < roles.size(); ++i) {
    const auto& r = roles[i];
    if (i) text += ",";
    text += json::Marshal(hashedRole{r.RerozID, r.Comment, r.Index, r.Name, r.Supervisor, r.TimezoneID});
  }
  text += "]";
  auto digest = encryption::CalcMD5({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!digest) return Fail(digest.error());
  return std::string(digest->begin(), digest->end());
}

// The site of a role: its comment as a decimal integer (a sign allowed) within 64 bits.
std::optional<int64_t> SiteOf(std::string_view comment) {
  if (comment.starts_with('+')) comment.remove_prefix(1);
  if (comment.empty() || comment.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(comment.data(), comment.data() + comment.size(), v);
  if (ec != std::errc() || end != comment.data() + comment.size()) return std::nullopt;
  return v;
}

struct Comparison {
  std::vector<dr::RoleZarnexNextParams> added, changed;
  std::vector<dr::VMSRoleName> dropped;
};

Comparison Compare(std::vector<dr::RoleZarnexNextParams> roles, std::vector<dr::VMSRoleName> rows) {
  for (const auto& row : rows) {
    for (auto& role : roles) {
      if (role.Name == row.Name) role.RerozID = row.ID;
    }
  }
  std::sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.RerozID < b.RerozID; });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  Comparison c;
  size_t i = 0, j = 0;
  while (i < roles.size() && j < rows.size()) {
    if (rows[j].ID < roles[i].RerozID) {
      c.dropped.push_back(rows[j++]);
    } else if (roles[i].RerozID < rows[j].ID) {
      c.added.push_back(roles[i++]);
    } else {
      if (roles[i].Name != rows[j].Name) c.changed.push_back(roles[i]);
      ++i, ++j;
    }
  }
  for (; j < rows.size(); ++j) c.dropped.push_back(rows[j]);
  for (; i < roles.size(); ++i) c.added.push_back(roles[i]);
  return c;
}

std::string Names(const std::vector<dr::RoleZarnexNextParams>& roles) {
  std::string out;
  for (const auto& r : roles) out += (out.empty() ? "" : ",") + r.Name;
  return out;
}

}  // namespace

Result<bool> Service::needSkip(model::DBContext& ctx, const model::Domain& domain,
                               const std::vector<dr::RoleZarnexNextParams>& reported,
                               std::function<void()>& saveHash) {
  auto hash = ReportHash(reported);
  if (!hash) return Fail(Errorf("failed calc hash for vms roles with error: {}", hash.error()));
  const std::string key = std::to_string(domain.ID);
  auto stored = vmsRolesHashStore_->Get(ctx.GetContext(), key);
  if (stored && *stored == *hash) return true;
  if (!stored && !Is(stored.error(), model::ErrEntityNotFound())) {
    return Fail(Errorf("failed get hash for vms roles from store with error: {}", stored.error()));
  }
  // Kept once the report's changes have committed (at once when no transaction is open).
  auto store = vmsRolesHashStore_;
  auto log = ctx.Log();
  saveHash = [store, key, h = *hash, log, c = ctx.GetContext()] {
    if (auto err = store->Save(c, key, h, kHashLifetime)) {
      log.WithField("error", Errorf("failed save hash for vms roles with error: {}", err).Message())
          .Warn("failed check incoming roles for needSkip");
    }
  };
  return false;
}

Error Service::UpdateRoleNamesFromVMS(model::DBContext& ctx, const model::Domain& domain,
                                      const std::vector<dr::RoleZarnexNextParams>& reported) {
  auto log = ctx.Log().WithField("domainId", domain.ID);
  log.WithField("count", static_cast<int64_t>(reported.size())).Info("got vms roles");
  std::function<void()> saveHash;
  auto skip = needSkip(ctx, domain, reported, saveHash);
  if (!skip) {
    log.WithField("error", skip.error().Message()).Warn("failed check incoming roles for needSkip");
  } else if (*skip) {
    log.Info("skip sync roles from vms");
    return {};
  }
  const std::string hashKey = fmt::format("vmsRolesHash{}", domain.ID);
  if (std::none_of(reported.begin(), reported.end(), [](const auto& r) { return r.RerozID != 0; })) {
    log.Info("first sync roles from vms");
    if (saveHash) ctx.AddAfterCommitFunc(hashKey, saveHash);
    return {};
  }
  return tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    if (auto err = syncRoleNames(tc, domain, reported)) return err;
    if (saveHash) tc.AddAfterCommitFunc(hashKey, saveHash);
    return {};
  });
}

Error Service::syncRoleNames(model::DBContext& ctx, const model::Domain& domain,
                             std::vector<dr::RoleZarnexNextParams> reported) {
  auto log = ctx.Log().WithField("domainId", domain.ID);
  auto rows = roles().ListVMSRoleNamesByDomain(ctx, domain);
  if (!rows) return rows.error();
  log.WithField("count", static_cast<int64_t>(rows->size())).Info("got vms roles in backend");
  Comparison c = Compare(std::move(reported), std::move(*rows));
  std::string dropped;
  for (const auto& r : c.dropped) dropped += (dropped.empty() ? "" : ",") + r.Name;
  log.WithField("newVMSRoles", Names(c.added))
      .WithField("updateVMSRoles", Names(c.changed))
      .WithField("deletedVMSRoles", dropped)
      .Debug("sync roles result");
  for (const auto& row : c.dropped) {
    if (auto err = roles().MarkVMSRoleDeleted(ctx, domain, row.ID)) return err;
  }
  for (const auto& role : c.changed) {
    if (auto err = roles().UpdateVMSRoleByID(ctx, domain, role.RerozID, fmt::format("\x1Frenaming\x1F{}", role.RerozID))) {
      return err;
    }
  }
  for (const auto& role : c.changed) {
    if (auto err = roles().UpdateVMSRoleByID(ctx, domain, role.RerozID, role.Name)) return err;
  }
  std::vector<dr::VMSRoleName> created;
  for (const auto& role : c.added) {
    auto got = roles().GetOrCreateVMSRoleNames(ctx, {domain}, role.Name, SiteOf(role.Comment));
    if (!got) return got.error();
    created.push_back(got->at(domain.ID));
  }
  if (auto err = p_.Sync->CreateAuditRecordsOnNewVMSRoles(ctx, domain.ID, created)) return err;
  p_.Sync->PublishNeedSecuritySync(ctx, {domain});
  return {};
}

}  // namespace zc::service::role
