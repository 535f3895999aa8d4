/*
 * Runs the life of a domain on top of the store: creation, add tokens, reads, changes, custom
 * fields and subscriptions. Regions are checked against the configuration and custom values
 * against their field definitions, private keys are sealed on the way in, and many reads go
 * straight to the store. A domain's name lives both in its row and in the custom field kNameField,
 * so a rename has to touch both, as UpdateDomain and CreateOrUpdateDomainFields do. The methods
 * share only the parameters in p_, and those that take locks count on the caller's transaction in
 * the DBContext.
 */
#include "cloud/services/domain/service.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/model/connection.h"
#include "cloud/model/textutil.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/paging.h"
#include "cloud/util/random.h"
#include "common/crypto/encryption.h"
#include "common/json/codec.h"
#include "common/pg/secrets.h"
#include "common/strings.h"
#include "common/time/time.h"

namespace zc::services::domain {

namespace {

// Counted in bytes, not characters; SuffixedName keeps its result within it.
constexpr size_t kMaxNameBytes = 100;
constexpr int kAddTokenAttempts = 10;

bool Contains(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes one optional plus sign, which from_chars itself would refuse, and needs the whole text
// used up: "+42" passes, while "42a", "4.2" and the empty text fail. 9223372036854775808, one
// above the int64 range, fails as out of range.
bool IsInteger(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// body is the text without its sign, used to test the words and to refuse a double sign: "-Inf"
// passes at once, "+-1" is refused. The number itself is parsed from s, so a minus still reaches
// from_chars. "1e3" passes; "1e999" fails as out of range.
bool IsFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (EqualFold(body, "inf") || EqualFold(body, "infinity") || EqualFold(body, "nan")) return true;
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  // from_chars reads no leading '+'; the sign was checked above.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  return ec == std::errc() && end == s.data() + s.size();
}

// Twenty bytes are ten for the date, one for the T, eight for the time and one for a Z zone, the
// shortest full form. A lower-case t is refused here, before the parser sees it.
bool IsDateTime(const std::string& s) {
  // Date, the letter T, time: a date alone is no date-time.
  if (s.size() < 20 || s[10] != 'T') return false;
  return Time::ParseRFC3339(s).has_value();
}

// The audit record the request carries, if any.
model::AuditMessage* AuditOf(const model::DBContext& ctx) {
  // The result is null both when the context holds no such value and when it holds an empty
  // pointer, so callers must test it. The raw pointer owns nothing.
  const auto* m = ctx.GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>("audit");
  return m ? m->get() : nullptr;
}

}  // namespace

// The name is cut, never the suffix: with a 100-byte name and highest 4, the suffix "_5" takes 2
// bytes and leaves room for 98, so the result stays within 100. UTF8Prefix gives the number of
// bytes of the name to keep.
std::string SuffixedName(const std::string& name, int64_t highest) {
  std::string suffix = "_" + std::to_string(highest + 1);
  size_t room = suffix.size() >= kMaxNameBytes ? 0 : kMaxNameBytes - suffix.size();
  return name.substr(0, UTF8Prefix(name, room)) + suffix;
}

// The boolean words are an exact list, so "tRUE" fails. A type not named here accepts any text,
// the empty one included, while the four named types refuse empty text.
bool FieldValueHasType(const std::string& type, const std::string& text) {
  if (type == "boolean") {
    static const std::set<std::string> kBool{"1", "t", "T", "TRUE", "true", "True",
                                             "0", "f", "F", "FALSE", "false", "False"};
    return kBool.contains(text);
  }
  if (type == "integer") return IsInteger(text);
  if (type == "float") return IsFloat(text);
  if (type == "dateTime") return IsDateTime(text);
  return true;
}

// An empty region passes for every type. Managed domains are checked against their own set,
// corvial domains refuse any region, and every other type falls through to the remote set, so a
// new domain type is treated as remote unless it gets a branch.
Error CheckRegion(const cloud::config::Config& cfg, const std::string& type, const std::string& region) {
  if (region.empty()) return {};
  if (type == model::DomainTypeManaged) {
    if (Contains(cfg.App().ManagedDomainsRegionsSet, region)) return {};
    return apperror::NewValidationError("error.wrong.region.value", "region from params not supported",
                                        Errorf("wrong managed domain region: {}", region))
        .Err();
  }
  if (type == model::DomainTypeCorvial) return NewError("corvial domain not support regions");
  if (Contains(cfg.App().RemoteDomainsRegionsSet, region)) return {};
  return apperror::NewValidationError("error.wrong.region.value", "region from params not supported",
                                      Errorf("wrong remote domain region: {}", region))
      .Err();
}

Result<std::shared_ptr<Service>> Service::New(Params params) {
  Error err;
  if (!params.Cfg) err = NewError("config is empty");
  else if (!params.Store) err = NewError("store is required");
  if (err) return Fail(Errorf("validate params error: {}", err));
  return std::shared_ptr<Service>(new Service(std::move(params)));
}

Error Service::checkRegion(const std::string& type, const std::string& region) const {
  return CheckRegion(*p_.Cfg, type, region);
}

// ---- creation ----------------------------------------------------------------------------------

Result<model::Domain> Service::InsertDomain(model::DBContext& ctx, const model::User* user,
                                            model::DomainCreateParams params, InsertOptions opts) {
  return insertDomain(ctx, user, std::move(params), opts, false);
}

// Does the work for InsertDomain and CreateDomain. The order matters: parameters are cleaned
// first, so that the region check and the search for similar names see cleaned values; then the
// row is inserted, and last the version record is written under the new row's ID. wrapStore only
// changes the text of errors from sealing, storing and reading the version; validation errors come
// back as they are.
Result<model::Domain> Service::insertDomain(model::DBContext& ctx, const model::User* user,
                                            model::DomainCreateParams params, InsertOptions opts, bool wrapStore) {
  const bool suffixSimilar = !opts.Bare;
  auto stored = [wrapStore](const Error& err) {
    return wrapStore ? Errorf("failed create domain in db: {}", err) : err;
  };
  // Only a bare insert may go without a user, since the search for similar names is made per user.
  if (suffixSimilar && !user) return Fail(NewError("user must be specified"));
  if (auto err = params.ValidateAndClean()) return Fail(err);
  if (auto err = checkRegion(params.DomainType, params.Region)) return Fail(err);
  if (suffixSimilar) {
    auto similar = p_.Store->GetSimilarNamesByUser(ctx, params.DomainName, user);
    if (!similar) return Fail(similar.error());
    // No value means the name is kept. Otherwise the value is the highest number so far, so
    // "Office" with 2 becomes "Office_3".
    if (*similar) params.DomainName = SuffixedName(params.DomainName, **similar);
  }

  model::Domain d;
  if (user) d.UserID = user->ID;
  d.Created = params.CreatedAt;
  d.Name = params.DomainName;
  d.Description = params.NullableDescription();
  d.Secret = params.Secret;
  d.MmSize = params.MMSize;
  d.EmailLimitPerDay = params.EmailLimit;
  d.EventLimit = params.EventLimit;
  // A depth of 0 counts as not given and becomes 3; a bare insert leaves the field at its default.
  if (!opts.Bare) d.BackupsMaxCount = params.BackupsDepth == 0 ? 3 : params.BackupsDepth;
  d.Type = params.DomainType;
  if (params.DomainType == model::DomainTypeManaged) d.NodeName = params.NodeName;
  d.RunDataLoader = params.DomainType != model::DomainTypeTunnelDevice;
  d.RunProxy = params.GetRunProxy();
  d.IsService = false;
  d.IsVisible = true;
  if (auto key = params.NullablePrivateKey()) {
    // The private key is kept only in the store's encrypted form.
    auto sealed = p_.Store->Secrets().Seal(*key);
    if (!sealed) return Fail(stored(sealed.error()));
    // The caller gets d back with this sealed form; OpenPrivateKey turns it into the plain key
    // where that is needed.
    d.PrivateKey = std::move(*sealed);
  }
  d.PublicKey = params.NullablePublicKey();
  if (!opts.Bare) {
    d.ArchivePath = params.NullableArchivePath();
    d.ArchivePasswordEncrypted = params.NullableArchivePassword();
    d.Region = params.NullableRegion();
    if (!params.ClusterName.empty()) d.ClusterName = params.ClusterName;
  }
  // This call fills in d.ID, which the version update below and the callers depend on.
  if (auto err = p_.Store->CreateDomain(ctx, d)) return Fail(stored(err));
  // The version record is written in its four-key form, the empty one when none was given.
  model::DomainUpdateParams version;
  version.VmsVersion = std::make_shared<model::VMSVersionInfo>();
  if (params.VMSVersionInfo && !params.VMSVersionInfo->empty()) {
    if (auto err = json::UnmarshalInto(*params.VMSVersionInfo, *version.VmsVersion)) return Fail(stored(err));
  }
  d.VMSVersion = version.VmsVersion->ToJSON();
  if (auto err = p_.Store->UpdateDomain(ctx, d.ID, version)) return Fail(stored(err));
  return d;
}

// Adds the name's copy in the custom fields to what insertDomain does. It stores d->Name, not the
// requested name, because a similar name may have gained a suffix. Unlike in UpdateDomain, a
// missing definition of the name field is an error here.
Result<model::Domain> Service::CreateDomain(model::DBContext& ctx, const model::User* user,
                                            model::DomainCreateParams params) {
  if (!user) return Fail(NewError("user must be specified"));
  auto d = insertDomain(ctx, user, std::move(params), {}, true);
  if (!d) return d;
  auto field = p_.Store->GetDomainFieldByName(ctx, std::string(kNameField));
  if (!field) return Fail(Errorf("failed get domain field 'name': {}", field.error()));
  model::DomainFieldValue v{.FieldID = field->ID, .DomainID = d->ID, .Value = d->Name, .Name = field->Name};
  if (auto err = p_.Store->SaveDomainFieldsValues(ctx, {v})) return Fail(Errorf("failed save domain field: {}", err));
  return d;
}

// The lock comes before the read, so two requests for the same name take turns at the check while
// it is held. Reading first would let both find the name free.
Result<bool> Service::IsDomainExistsByName(model::DBContext& ctx, const std::string& name, int64_t userID) {
  if (Error err = p_.Store->LockDomainName(ctx, name)) return Fail(err);
  return p_.Store->IsDomainExistsByName(ctx, name, userID);
}

// ---- add tokens --------------------------------------------------------------------------------

Result<model::DomainAddToken> Service::GetDomainAddTokenByToken(model::DBContext& ctx, const std::string& token) {
  // Held to the end of the caller's transaction, so that one code yields one domain.
  return p_.Store->TakeDomainAddToken(ctx, token);
}

Error Service::DeleteDomainAddToken(model::DBContext& ctx, const std::string& token) {
  return p_.Store->DeleteDomainAddToken(ctx, token);
}

Error Service::UpdateAddDomainToken(model::DBContext& ctx, const std::string& token, const std::string& region) {
  return p_.Store->UpdateAddDomainToken(ctx, token, region);
}

// Draws codes until one is stored, ten at most. A domainID above 0 ties the token to that existing
// domain; with 0, t.DomainID stays unset and the token is for a new domain.
Result<model::DomainAddToken> Service::createDomainAddToken(model::DBContext& ctx, const model::User& user,
                                                            int64_t domainID) {
  for (int i = 0; i < kAddTokenAttempts; ++i) {
    auto code = util::GenerateRandomString(kAddTokenLength);
    if (!code) return Fail(Errorf("unable to generate random code with error: {}", code.error()));
    auto taken = p_.Store->GetDomainAddTokenByToken(ctx, *code);
    // A lookup that succeeds means the code is in use, so another is drawn. Not-found is the
    // wanted answer, and other errors end the loop.
    if (taken) continue;
    if (!Is(taken.error(), store::ErrEntryNotFound())) return Fail(Errorf("failed get add domain info: {}", taken.error()));
    model::DomainAddToken t{.Created = Time::Now(), .UserID = user.ID, .Token = *code};
    if (domainID > 0) t.DomainID = domainID;
    // The lookup above does not reserve the code, so the insert itself decides: false means
    // another token stood in the way.
    auto made = p_.Store->InsertDomainAddTokenIfFree(ctx, t);
    if (!made) return Fail(Errorf("failed insert add domain params info to store: {}", made.error()));
    if (*made) return t;
    // A request of the same user at the same moment made the token first: both answer it. When
    // there is none, the code was taken meanwhile and another is drawn.
    auto held = domainID > 0 ? p_.Store->GetExistDomainAddToken(ctx, user, domainID) : p_.Store->GetNewDomainAddToken(ctx, user);
    if (held) return held;
    if (!Is(held.error(), store::ErrEntryNotFound())) return Fail(Errorf("failed get add domain info: {}", held.error()));
  }
  return Fail(NewError("failed generate free add domain params"));
}

// Repeated calls give the same token as long as the user has one for a new domain. Only not-found
// leads to a new token; other errors are returned as they are.
Result<model::DomainAddToken> Service::ObtainAddDomainToken(model::DBContext& ctx, const model::User& user) {
  auto t = p_.Store->GetNewDomainAddToken(ctx, user);
  if (t) return t;
  if (!Is(t.error(), store::ErrEntryNotFound())) return Fail(t.error());
  auto made = createDomainAddToken(ctx, user, 0);
  if (!made) return Fail(Errorf("failed create add domain token: {}", made.error()));
  return made;
}

Result<model::DomainAddToken> Service::ObtainRestoreDomainToken(model::DBContext& ctx, const model::User& user,
                                                                int64_t domainID) {
  auto t = p_.Store->GetExistDomainAddToken(ctx, user, domainID);
  if (t) return t;
  if (!Is(t.error(), store::ErrEntryNotFound())) return Fail(t.error());
  auto made = createDomainAddToken(ctx, user, domainID);
  if (!made) return Fail(Errorf("failed create add domain token: {}", made.error()));
  // The other tokens go only after the new one is stored, so a failed creation removes nothing. A
  // token found above is returned without this clean-up.
  if (auto err = p_.Store->DeleteAddTokensExcept(ctx, user.ID, domainID)) {
    return Fail(Errorf("failed delete add domain tokens: {}", err));
  }
  return made;
}

// Works in place. A key that is absent or not sealed is left as it is, so a second call on the
// same domain does nothing. If opening fails, the domain keeps its sealed key.
Error Service::OpenPrivateKey(model::Domain& domain) const {
  if (!domain.PrivateKey || !pg::IsSealedSecret(*domain.PrivateKey)) return {};
  auto open = p_.Store->Secrets().Open(*domain.PrivateKey);
  if (!open) return open.error();
  domain.PrivateKey = std::move(*open);
  return {};
}

// ---- reads -------------------------------------------------------------------------------------

Result<model::Domain> Service::GetDomainByID(model::DBContext& ctx, int64_t id) {
  return p_.Store->GetActiveByID(ctx, id);
}

Result<model::Domain> Service::HoldDomainByID(model::DBContext& ctx, int64_t id) {
  // The domain tree's lock first, then the row: a change of the tree (a move of the domain's node)
  // takes its lock and then the rows it touches, the domain's among them; a deletion that held the
  // row first and then waited for the node the move holds would deadlock with it.
  if (auto err = store::RolePQStore(*p_.Store).LockDomainTree(ctx)) return Fail(err);
  return p_.Store->GetActiveByIDForUpdate(ctx, id);
}

Result<std::optional<model::Domain>> Service::FindServiceDomainWithCheck(model::DBContext& ctx) {
  return p_.Store->FindServiceDomainWithCheck(ctx);
}

Result<model::DomainWithAdditionalData> Service::GetDomainWithAdditionalData(model::DBContext& ctx, int64_t domainID,
                                                                             int64_t userID) {
  return p_.Store->FindDomainWithAdditionalData(ctx, domainID, userID);
}

Result<std::vector<int64_t>> Service::GetDomainIDsInDomainNode(model::DBContext& ctx, int64_t domainNodeID) {
  return p_.Store->GetDomainIDsInDomainNode(ctx, domainNodeID);
}

Result<std::vector<model::Domain>> Service::ListDomainsByCreateUserIDs(model::DBContext& ctx,
                                                                       const std::vector<int64_t>& userIDs) {
  return p_.Store->GetActiveDomainsByCreateUserIDs(ctx, userIDs);
}

Result<std::map<std::string, std::vector<model::Domain>>> Service::GetDomainsByArchivePaths(
    model::DBContext& ctx, const std::vector<std::string>& paths) {
  return p_.Store->GetDomainsByArchivePaths(ctx, paths);
}

Result<model::DomainPage> Service::ListDomains(model::DBContext& ctx, const std::vector<std::string>& types,
                                               const model::User& user, const util::ListPageParams& page) {
  return p_.Store->ListDomains(ctx, types, user, page);
}

// Group 0 asks for the user's own lists; another id asks for the first level inside that group.
// Domains and groups come from two separate reads, and a failure of either yields no partial
// answer. The rows are moved into shared pointers, so *domains and *groups must not be used
// afterwards.
Result<model::DomainsWithGroups> Service::ListDomainsWithGroups(model::DBContext& ctx, const model::User& user,
                                                                int64_t parentGroupID) {
  model::DomainsWithGroups out;
  auto domains = parentGroupID == 0 ? p_.Store->ListUserDomainsIfHasPolicy(ctx, user)
                                    : p_.Store->ListUserFirstLevelDomainsInGroupIfHasPolicy(ctx, user, parentGroupID);
  if (!domains) return Fail(domains.error());
  auto groups = parentGroupID == 0
                    ? p_.Store->ListUserDomainGroupsIfHasPolicy(ctx, user)
                    : p_.Store->ListUserFirstLevelChildrenGroupsInGroupIfHasPolicy(ctx, user, parentGroupID);
  if (!groups) return Fail(groups.error());
  out.Domains.reserve(domains->size());
  for (auto& d : *domains) out.Domains.push_back(std::make_shared<model::DomainWithAdditionalData>(std::move(d)));
  out.DomainGroups.reserve(groups->size());
  for (auto& g : *groups) {
    out.DomainGroups.push_back(std::make_shared<model::domainroles::DomainGroupWithAdditionalData>(std::move(g)));
  }
  return out;
}

Result<model::DomainPage> Service::ListAllDomains(model::DBContext& ctx, int64_t limit, int64_t offset) {
  return p_.Store->ListAllDomains(ctx, limit, offset);
}

Result<std::vector<model::BasicDomainData>> Service::ListAllDomainsBasicData(model::DBContext& ctx) {
  return p_.Store->ListAllDomainsBasicData(ctx);
}

Result<std::map<int64_t, bool>> Service::ListSecuritySyncedStatus(model::DBContext& ctx, int64_t userID,
                                                                  const std::vector<int64_t>& domainIDs) {
  return p_.Store->ListSecuritySyncedStatus(ctx, userID, domainIDs);
}

Result<std::vector<model::Domain>> Service::ListUserDomainsVMSVersion(model::DBContext& ctx, const model::User& user,
                                                                      const std::string& sortKey,
                                                                      const std::string& search) {
  return p_.Store->ListUserDomainsVMSVersion(ctx, user, sortKey, search);
}

// ---- changes -----------------------------------------------------------------------------------

Error Service::UpdateDomain(model::DBContext& ctx, const model::Domain& domain, const model::DomainUpdateParams& p) {
  // The name's copy in the custom fields is written before the row. When the store has no
  // definition of that field, only the row gets the name; another read error stops the change.
  if (!p.NewName.empty()) {
    auto field = p_.Store->GetDomainFieldByName(ctx, std::string(kNameField));
    if (field) {
      model::DomainFieldValue v{.FieldID = field->ID, .DomainID = domain.ID, .Value = p.NewName, .Name = field->Name};
      if (auto err = p_.Store->UpsertDomainField(ctx, v)) return Errorf("failed update domain field: {}", err);
    } else if (!Is(field.error(), store::ErrEntryNotFound())) {
      return field.error();
    }
  }
  if (!p.Region.empty()) {
    if (auto err = checkRegion(domain.Type, p.Region)) return err;
  }
  // Without a private key there is nothing to seal, so p goes to the store as it is, even when it
  // carries a public key.
  if (!p.Keys || p.Keys->Private.empty()) return p_.Store->UpdateDomain(ctx, domain.ID, p);
  auto sealed = p_.Store->Secrets().Seal(p.Keys->Private);
  if (!sealed) return sealed.error();
  // p belongs to the caller, so the sealed key goes into a copy. That copy still shares the Keys
  // object with p, hence the new object below: writing through the old pointer would change the
  // caller's keys too.
  model::DomainUpdateParams withSealed = p;
  withSealed.Keys = std::make_shared<model::RSAKeys>(model::RSAKeys{.Public = p.Keys->Public, .Private = *sealed});
  return p_.Store->UpdateDomain(ctx, domain.ID, withSealed);
}

// The device binds go first, so when their removal fails the domain has not been dropped yet.
Error Service::DeleteDomain(model::DBContext& ctx, const model::User* user, const model::Domain& domain) {
  if (auto err = p_.Store->DeleteDomainAllDeviceBinds(ctx, domain.ID)) {
    return Errorf("failed delete domain binds with error: {}", err);
  }
  return p_.Store->DropDomain(ctx, user, domain);
}

Error Service::RemoveDomainCoordinates(model::DBContext& ctx, int64_t domainID) {
  return p_.Store->RemoveDomainCoordinates(ctx, domainID);
}

// ---- custom fields -----------------------------------------------------------------------------

Result<std::vector<model::DomainField>> Service::GetDomainFields(model::DBContext& ctx) {
  return p_.Store->GetDomainFields(ctx);
}

// Checks without writing: each field must have a definition, fit its type and, where the
// definition lists allowed values, be one of them. The first field that fails ends the check.
// Values keep the order of the input, duplicates included, and have no DomainID yet; the callers
// must set it before storing them.
Result<Service::CheckedFields> Service::CheckFields(model::DBContext& ctx,
                                                    const std::vector<model::DomainManagedFieldParam>& fields) {
  std::vector<int64_t> ids;
  ids.reserve(fields.size());
  for (const auto& f : fields) ids.push_back(f.ID);
  std::vector<model::DomainField> defs;
  if (!ids.empty()) {
    auto read = p_.Store->GetDomainFieldsByIDs(ctx, ids);
    if (!read) return Fail(read.error());
    defs = std::move(*read);
  }
  CheckedFields out;
  out.Values.reserve(fields.size());
  for (const auto& f : fields) {
    auto def = std::find_if(defs.begin(), defs.end(), [&](const model::DomainField& d) { return d.ID == f.ID; });
    const std::string id = std::to_string(f.ID);
    if (def == defs.end()) {
      return Fail(apperror::NewValidationError("error.field.not.exist", "field not exist for managed domains")
                      .WithValue("id", id)
                      .Err());
    }
    if (!FieldValueHasType(def->Type, f.Value)) {
      return Fail(apperror::NewValidationError("error.field.bad.value.type",
                                               "error in checking params: incorrect field value type")
                      .WithValue("id", id)
                      .Err());
    }
    // The comparison is exact, letter case included. An empty list allows every value that fits
    // the type.
    if (!def->EnumValues.empty() && !Contains(def->EnumValues, f.Value)) {
      return Fail(
          apperror::NewValidationError("error.bad.field.value", "value not in allowed list").WithValue("id", id).Err());
    }
    out.Values.push_back({.FieldID = def->ID, .Value = f.Value, .Name = def->Name});
    if (def->Name == kNameField) out.NewName = f.Value;
  }
  return out;
}

// All fields are checked before the first write, so a bad one leaves the domain untouched. The
// caller's domain object is changed too: after a rename it carries the new name.
Error Service::CreateOrUpdateDomainFields(model::DBContext& ctx, model::Domain& domain,
                                          const std::vector<model::DomainManagedFieldParam>& fields) {
  auto checked = CheckFields(ctx, fields);
  if (!checked) return checked.error();
  auto& values = checked->Values;
  const auto& newName = checked->NewName;
  if (auto* msg = AuditOf(ctx); msg && !values.empty()) {
    msg->WithAdditionalParam("updatedFieldId", values.front().FieldID);
    msg->WithAdditionalParam("newFieldValue", values.front().Value);
  }
  // The row is renamed first and domain.Name follows only on success, because the loop below
  // copies it into the name field. With the names "A" and then "B" given, both writes of that
  // field store "B".
  if (newName && *newName != domain.Name) {
    model::DomainUpdateParams up;
    up.NewName = *newName;
    if (auto err = p_.Store->UpdateDomain(ctx, domain.ID, up)) return err;
    domain.Name = *newName;
  }
  for (auto& v : values) {
    v.DomainID = domain.ID;
    if (v.Name == kNameField) v.Value = domain.Name;
    if (auto err = p_.Store->UpsertDomainField(ctx, v)) return err;
  }
  return {};
}

// The checks come first, then the domain, then its field values, which need the new ID. When
// create is given it takes the place of CreateDomain, and the domain it returns must have its ID
// and Name set, since both are used below.
Result<model::Domain> Service::CreateManagedDomain(model::DBContext& ctx, const model::User& user,
                                                   const model::CreateManagedDomainParams& p,
                                                   const DomainCreator& create) {
  auto checked = CheckFields(ctx, p.DomainManagedFields);
  if (!checked) return Fail(checked.error());
  if (!checked->NewName || checked->NewName->empty()) {
    return Fail(apperror::NewValidationError("error.domain.name.required", "domain name is required").Err());
  }
  model::DomainCreateParams params;
  params.DomainType = std::string(model::DomainTypeManaged);
  params.DomainName = *checked->NewName;
  params.ArchivePath = p.ArchivePath;
  params.Region = p.Region;
  if (p.ArchiveEncryptionNeeded) {
    auto sealed = NewArchivePasswordEncrypted(p_.Cfg->App().SensitiveDataSecretKeyHex);
    if (!sealed) return Fail(Errorf("failed to generate encrypted password: {}", sealed.error()));
    params.ArchivePasswordEncrypted = std::move(*sealed);
  }
  // A cluster name is ignored when the configuration has no clusters.
  if (!p_.Cfg->App().Clusters.empty()) params.ClusterName = p.ClusterName;
  auto created = create ? create(ctx, std::move(params)) : CreateDomain(ctx, &user, std::move(params));
  if (!created) return created;
  // The values go in one statement, which cannot write one field twice: a field given twice keeps
  // its later value, as a change of the fields keeps it.
  std::vector<model::DomainFieldValue> values;
  values.reserve(checked->Values.size());
  // Walking from the back meets the later value first: 7=a, 8=b, 7=c gives 7=c, 8=b, and the
  // earlier 7 is skipped.
  for (auto it = checked->Values.rbegin(); it != checked->Values.rend(); ++it) {
    const int64_t field = it->FieldID;
    if (std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.FieldID == field; })) continue;
    values.push_back(std::move(*it));
  }
  for (auto& v : values) {
    v.DomainID = created->ID;
    // Creation may have changed the name, for example by a suffix, so the row's name wins over the
    // submitted one.
    if (v.Name == kNameField) v.Value = created->Name;
  }
  if (auto err = p_.Store->SaveDomainFieldsValues(ctx, values)) return Fail(err);
  return created;
}

// The random password leaves this function only in encrypted form, as hex text, so reading it back
// needs the same keyHex.
Result<std::string> NewArchivePasswordEncrypted(const std::string& keyHex) {
  auto password = util::GenerateRandomString(32);
  if (!password) return Fail(Errorf("failed to generate password for archive encryption: {}", password.error()));
  auto sealed = encryption::AESCFBEncryptToHexTextWithHexKey(keyHex, *password);
  if (!sealed) return Fail(Errorf("failed to encrypt password for archive encryption: {}", sealed.error()));
  return sealed;
}

// Succeeds only when exactly one domain holds the value; none and several are separate validation
// errors, so the caller never gets an arbitrary pick. An unknown field name is a validation error
// too, while other store errors pass through unchanged.
Result<int64_t> Service::GetDomainIDByField(model::DBContext& ctx, const std::string& name, const std::string& value) {
  auto field = p_.Store->GetDomainFieldByName(ctx, name);
  if (!field) {
    if (Is(field.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewValidationError("error.field.not.exist", "field not exist for managed domains")
                      .WithValue("name", name)
                      .Err());
    }
    return Fail(field.error());
  }
  auto ids = p_.Store->GetDomainIDsByFieldValue(ctx, field->ID, value);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) {
    return Fail(apperror::NewValidationError("error.field.value.not.set.for.domain", "no domains with this field value")
                    .WithValue("fieldValue", value)
                    .Err());
  }
  if (ids->size() > 1) {
    return Fail(apperror::NewValidationError("error.field.value.not.unique.for.domain",
                                             "field value set for more than 1 domain")
                    .WithValue("fieldValue", value)
                    .Err());
  }
  return ids->front();
}

// Gives each managed domain the full list of field definitions with its own values filled in,
// using two reads however long the list is. Null entries and other types are skipped, and without
// a managed domain nothing is read.
Error Service::FillDomainManagedFields(model::DBContext& ctx,
                                       std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list) {
  std::vector<int64_t> ids;
  for (const auto& d : list) {
    if (d && d->Domain.Type == model::DomainTypeManaged) ids.push_back(d->Domain.ID);
  }
  if (ids.empty()) return {};
  auto catalogue = p_.Store->GetDomainFields(ctx);
  if (!catalogue) return catalogue.error();
  auto values = p_.Store->GetDomainFieldsValuesByDomainIDs(ctx, ids);
  if (!values) return values.error();
  std::map<std::pair<int64_t, int64_t>, const std::string*> byPair;
  // The map holds pointers into *values, so that vector must stay alive and unchanged until the
  // loop below is done. The key is the field first, then the domain, as in the lookup.
  for (const auto& v : *values) byPair[{v.FieldID, v.DomainID}] = &v.Value;
  for (auto& d : list) {
    if (!d || d->Domain.Type != model::DomainTypeManaged) continue;
    std::vector<model::DomainField> copy = *catalogue;
    for (auto& f : copy) {
      auto it = byPair.find({f.ID, d->Domain.ID});
      // An empty stored value counts as none. Clearing the field in that case also drops a value
      // that came with the catalogue's entry.
      if (it != byPair.end() && !it->second->empty()) f.Value = *it->second;
      else f.Value.reset();
    }
    d->DomainManagedFields = std::move(copy);
  }
  return {};
}

// Unlike FillDomainManagedFields, this takes each domain's finished list from the store, at the
// price of one read per managed domain. An error stops the loop, and the domains before it stay
// filled.
Error Service::FillDomainManagedFieldsWithValues(model::DBContext& ctx,
                                                 std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list) {
  for (auto& d : list) {
    if (!d || d->Domain.Type != model::DomainTypeManaged) continue;
    auto fields = p_.Store->GetDomainFieldsWithExistValueForDomain(ctx, d->Domain.ID);
    if (!fields) return fields.error();
    d->DomainManagedFields = std::move(*fields);
  }
  return {};
}

// ---- subscriptions -----------------------------------------------------------------------------

Error Service::CreateOrUpdateDomainSubscription(model::DBContext& ctx, const model::DomainSubscription& s) {
  return p_.Store->UpsertDomainSubscription(ctx, s);
}

Error Service::DeleteDomainSubscription(model::DBContext& ctx, int64_t domainID, int64_t userID) {
  return p_.Store->DeleteDomainSubscription(ctx, domainID, userID);
}

}  // namespace zc::services::domain
