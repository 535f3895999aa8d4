// The steps both layers' domain services take alike (see core.h). A domain's storage quotas are
// the older layer's upload facade (service::uploader::Quotas), which the core of both layers holds.
#include "cloud/appservices/domains/core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/ranges.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/services/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/util/discovery/discovery.h"
#include "cloud/util/distribmutex/distribmutex.h"
#include "cloud/util/locker/locker.h"
#include "common/crypto/encryption.h"
#include "cloud/util/paging.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "cloud/util/keyboardlayout/keyboardlayout.h"
#include "common/log.h"
#include "common/strings.h"

namespace zc::appservices::domains {

namespace dperm = model::domainroles::perm;
namespace gperm = model::globalroles::perm;

namespace {

// The expiry handed to either kind of locker. Work done under the lock, such as making a key pair,
// has to fit into it for the exclusion to hold.
constexpr auto kLockExpiry = std::chrono::seconds(10);
constexpr int64_t kDefaultConnBucketSize = 4;
constexpr double kDefaultConnRefillPerSec = 0.07;
constexpr std::string_view kTooManyAttempts = "too.many.connection.attempts";
// Paging bounds of ListAllDomains: no limit given reads 20 rows, and a request for 50000 is cut to
// 10000.
constexpr int64_t kAllDomainsDefaultLimit = 20;
constexpr int64_t kAllDomainsMaxLimit = 10000;
// A page size large enough to stand for no limit, used where a user's domains are read in one go.
constexpr int64_t kEveryDomainLimit = 1000000000;
constexpr uint64_t kBytesInGB = 1073741824;

// Keeps the order of the list and dereferences each entry unchecked, so the list must hold no null
// pointers.
std::vector<int64_t> IDsOf(const std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list) {
  std::vector<int64_t> ids;
  ids.reserve(list.size());
  for (const auto& d : list) ids.push_back(d->Domain.ID);
  return ids;
}

// Rights from the permission map and sync flags from the sync map, each only when its map has an
// entry at all; a "device/tunnel" domain counts as synced.
void ApplyRightsAndSync(std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list,
                        const std::map<int64_t, model::domainroles::DomainPerms>& perms,
                        const std::map<int64_t, bool>& synced) {
  // An empty map leaves its field untouched, which is how a caller leaves out a read it did not
  // want. With a map that has entries, a domain missing from the permissions gets a null pointer
  // and one missing from the sync flags gets false, unless it is a tunnel device.
  for (auto& d : list) {
    if (!perms.empty()) {
      auto it = perms.find(d->Domain.ID);
      d->Permissions = it == perms.end() ? nullptr : std::make_shared<model::domainroles::DomainPerms>(it->second);
    }
    if (!synced.empty()) {
      auto it = synced.find(d->Domain.ID);
      d->IsSynced = (it != synced.end() && it->second) || d->Domain.IsTypeTunnelDevice();
    }
  }
}

// Picks the multiplexer from what the agent says it accepts. "smux" wins wherever it stands in the
// list, so {"yamux", "smux"} gives "smux"; an empty list or unknown names give "yamux".
std::string TunnelProtocol(const std::vector<std::string>& accepted) {
  for (const auto& a : accepted) {
    if (a == "smux") return "smux";
  }
  return "yamux";
}

// The rights that exist on a tunnel device. An owner gets the whole list, and for others it serves
// as the filter over their rights in the bound domain, so a name added here reaches both. The list
// is built once, on the first call, and shared by reference.
const std::vector<std::string>& DevicePerms() {
  static const std::vector<std::string> kNames{std::string(dperm::kDeviceRename), std::string(dperm::kDeviceUnbind),
                                               std::string(dperm::kDeviceChangeCredentials),
                                               std::string(dperm::kDeviceConfigureBridge),
                                               std::string(dperm::kDeviceDownloadSupport)};
  return kNames;
}

}  // namespace

// Takes its argument by value and moves the parts out, so a caller that has no more use for the
// source should pass it with std::move.
UserDomain FromAuth(services::auth::UserDomain ud) {
  return {std::move(ud.Domain), std::move(ud.Token), std::move(ud.Permissions)};
}

// Builds the key-change mutex and the connect-attempt limiter that the core uses. Settings are
// checked here once, at construction, so later calls can rely on a positive bucket and a positive,
// finite refill rate.
DomainLocks NewDomainLocks(const redis::ClientPtr& redis, const cloud::config::Config& cfg, const log::Logger& log) {
  DomainLocks out;
  std::shared_ptr<util::Locker> locker;
  // Without a redis client the lock lives in this process's memory, so it excludes other threads
  // but not other instances of the back end.
  if (redis) locker = util::NewRedisLocker(redis, std::string(kLockerName), kLockExpiry);
  else locker = util::NewInMemoryLocker(kLockExpiry);
  out.Mutex = std::make_shared<util::DistributedMutex>(std::move(locker));
  const auto& rl = cfg.RateLimit();
  auto limiterLog = log.WithField("rateLimiter", "zrpConnectionFailLimiter");
  // A bucket or refill rate that is not positive would make a window of no length or of none at
  // all: the defaults stand in, said once.
  int64_t bucket = rl.GetZrpConnBucketSize;
  double refill = rl.GetZrpConnRefillBucketCountPerSec;
  // The test is written as !(refill > 0) so that NaN is caught together with zero and negative
  // values: every comparison with NaN is false.
  if (bucket <= 0 || !(refill > 0) || refill == std::numeric_limits<double>::infinity()) {
    limiterLog.WithField("bucketSize", bucket)
        .WithField("refillPerSec", refill)
        .Warn("connect-attempt limiter settings are not positive: the defaults 4 and 0.07 per second apply");
    // Each setting is replaced on its own: a bucket of 10 with a refill of 0 keeps the 10 and
    // takes 0.07 for the refill.
    if (bucket <= 0) bucket = kDefaultConnBucketSize;
    if (!(refill > 0) || refill == std::numeric_limits<double>::infinity()) refill = kDefaultConnRefillPerSec;
  }
  out.ConnLimiter = util::InitRateLimiterOnBucketCounter(redis, limiterLog, std::string(kConnLimiterName), bucket, refill);
  return out;
}

std::string ConnectAttemptKey(const GetZRPConnectAddrParams& p) {
  std::string head = fmt::format("ip:{}-domainId:{}", p.IP, p.DomainID);
  if (!p.Body.Vms || p.Body.Vms->NodeName.empty()) return head;
  std::string key = fmt::format("{}-NodeName:{}-ZrpRevisoion:{}-VmsRevision:{}", head, p.Body.Vms->NodeName,
                                p.Body.ZrpAgent.RevisionNumber, p.Body.Vms->RevisionNumber);
  if (key.size() <= kLongestConnectAttemptKey) return key;
  // The node name comes from the request and can be of any length. A key over the limit is
  // replaced by its head and a SHA-256 of the whole key, which has a fixed length, still differs
  // between nodes, and keeps the address and domain readable.
  return head + "-#sha256:" + encryption::HexEncode(encryption::CalcSHA256(encryption::AsBytes(key)));
}

// Walks the body line by line and returns the trimmed rest of the first line that starts with the
// prefix. "Alarm\n lpr_number: AB123 \n" gives "AB123". The result is empty when no line matches,
// and also when the first matching line has nothing after the prefix. The prefix is matched
// case-sensitively.
std::string ExtractLPRNumberFromEmailBody(std::string_view body) {
  constexpr std::string_view kPrefix = "lpr_number:";
  while (true) {
    // On the last line there is no newline and nl is npos: substr then takes the whole rest, and
    // the npos test below ends the loop before nl + 1 could wrap to 0.
    const auto nl = body.find('\n');
    const std::string_view line = TrimSpace(body.substr(0, nl));
    if (line.starts_with(kPrefix)) return std::string(TrimSpace(line.substr(kPrefix.size())));
    if (nl == std::string_view::npos) return {};
    body.remove_prefix(nl + 1);
  }
}

// Collects the extra lines of a domain mail: exported files first, in the order of fileIDs, then
// at most one reference image for a plate number named in the body. It has no error result, so
// whatever cannot be found is left out and the mail can still go.
std::vector<model::Attachment> MailLines(model::DBContext& ctx, bl::UploaderLinks* files, bl::LPRService* lpr,
                                         int64_t domainID, const std::string& body, const std::vector<int64_t>& fileIDs) {
  std::vector<model::Attachment> lines;
  auto log = ctx.Log().WithField("domainId", domainID);
  if (files) {
    for (int64_t id : fileIDs) {
      auto line = files->GetMMExportFileAttachment(ctx, domainID, id);
      // Two different misses: a failed lookup is logged and skipped, while a successful lookup
      // that holds nothing means there is no such ready file and is skipped without a log line.
      if (!line) {
        log.WithField("fileId", id).WithError(line.error()).Warn("failed find the mail's exported file");
        continue;
      }
      if (*line) lines.push_back(std::move(**line));
    }
  }
  const std::string number = ExtractLPRNumberFromEmailBody(body);
  // The image needs both services, since the plate list gives the file key and the uploader turns
  // that key into a link.
  if (number.empty() || !lpr || !files) return lines;
  // The number is brought to upper case and its Cyrillic letters are replaced before the lookup.
  // If the conversion fails, the mail goes without the image.
  auto plate = util::ReplaceCyrillicLetters(util::ToUpperUnicode(number));
  if (!plate) return lines;
  auto key = lpr->GetLPRReferenceImageFileKeyByDomainAndNumber(ctx, domainID, *plate);
  if (!key) {
    // A plate with no stored image is an ordinary case and stays out of the log; other lookup
    // errors are logged.
    if (!Is(key.error(), store::ErrEntryNotFound())) {
      log.WithError(key.error()).Warn("failed find the reference image of the mail's plate number");
    }
    return lines;
  }
  // The thumbnail link is what goes into the mail's download field; the full-size link that
  // CreateLinks also returns is not used here.
  lines.push_back({.Name = "Reference image", .DownloadURL = files->CreateLinks(*key).ThumbnailLink});
  return lines;
}

const Error& ErrAnotherDomain() {
  // Created once and deliberately not destroyed, so the reference stays valid even while other
  // static objects are being torn down at exit.
  static const Error& err = *new Error(NewError("domainID can delete only himself"));
  return err;
}

// Tells the queue that the given users' access to the domain has ended, with one message for all
// of them. A failed publish is logged and not returned, so the caller cannot learn of it and goes
// on.
void PublishDomainRightsEnded(model::DBContext& ctx, bl::QueueService& queue, int64_t domainID,
                              const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return;
  if (auto err = queue.PublishDomainPolicyChangedEvent(ctx, queue::model::AccessEndedEvent(userIDs, {domainID}))) {
    ctx.Log().WithField("domainId", domainID).WithError(err).Error("failed publish the deleted domain's policy change");
  }
}

// Keeps a domain's own token from deleting a different domain. A null tokenDomain means the
// request did not come with a domain's token, and it passes: the caller has to check such a
// request by other means. A token of domain 5 passes for id 5 and is refused for id 6.
Error RefuseAnotherDomain(model::DBContext& ctx, const model::Domain* tokenDomain, int64_t domainID) {
  if (!tokenDomain || tokenDomain->ID == domainID) return {};
  Error err = ErrAnotherDomain();
  ctx.Log()
      .WithField("domainFromAuth", tokenDomain->ID)
      .WithField("domainFromParam", domainID)
      .WithError(err)
      .Error("domain asked to delete another domain");
  return err;
}

// Recognises the refusal made by CheckConnectRate by its key rather than its text, so the message
// can be reworded but the key must stay the same in both places.
bool IsTooManyConnectionAttempts(const Error& err) {
  auto app = As<apperror::AppError>(err);
  return app && app->Key == kTooManyAttempts;
}

// Reads a domain and gives its absence the error the caller wants to answer. With asValidation,
// whatever error the read returns becomes a validation error with the cause attached. Without it,
// a missing row becomes a not-found error and other failures pass through as they are. The held
// flag selects HoldDomainByID instead of the plain read.
Result<model::Domain> DomainCore::LiveDomain(model::DBContext& ctx, int64_t id, bool asValidation, bool held) {
  auto d = held ? d_.Domains->HoldDomainByID(ctx, id) : d_.Domains->GetDomainByID(ctx, id);
  if (d) return d;
  if (asValidation) {
    return Fail(apperror::NewValidationError("error.domain.not.found", "domain not found", d.error()).Err());
  }
  if (Is(d.error(), store::ErrEntryNotFound())) {
    return Fail(apperror::NewNotFoundError("error.domain.not.found", "domain not found", d.error()).Err());
  }
  return Fail(d.error());
}

// ---- keys ----------------------------------------------------------------------------------------

Result<std::string> DomainCore::UpdateDomainKeys(model::DBContext& ctx, int64_t domainID) {
  // The lock name carries the domain id, so key changes of different domains do not wait for each
  // other.
  const std::string lock = "updateDomainKeys-" + std::to_string(domainID);
  // Taken before the transaction starts, so a caller that waited here reads the row after the
  // former holder is done, finds its pair, and returns that one instead of making a second.
  auto held = d_.Locks.Mutex->Lock(ctx.GetContext(), lock);
  if (!held) return Fail(held.error());
  // Filled inside the retried body. Each attempt sets it anew, so after a lost race it holds the
  // key of the attempt that was committed.
  std::string publicKey;
  // Another change of the domain's row (a VMS's online report) may commit between the read and
  // the write: the write then fails as a lost race, and the pair is made again on what that change
  // left.
  Error err = infrastructure::RetriedRepeatableRead(*d_.Transactor, ctx, [&](model::DBContext& tx) -> Error {
    auto d = d_.Domains->GetDomainByID(tx, domainID);
    if (!d) return d.error();
    // A complete pair is returned unchanged, which makes repeated calls harmless. If either half
    // is missing or empty, both are made again, because a new half would not match the old one.
    if (d->PublicKey && !d->PublicKey->empty() && d->PrivateKey && !d->PrivateKey->empty()) {
      publicKey = *d->PublicKey;
      return {};
    }
    // The create parameters serve only as the key generator here; no domain is created from them.
    model::DomainCreateParams keys;
    if (auto e = keys.WithKeys()) return e;
    model::DomainUpdateParams up;
    up.Keys = std::make_shared<model::RSAKeys>(model::RSAKeys{.Public = keys.PublicKey, .Private = keys.PrivateKey});
    if (auto e = d_.Domains->UpdateDomain(tx, *d, up)) return e;
    publicKey = keys.PublicKey;
    return {};
  });
  // Runs whether or not the update worked, and on a context that ignores cancellation: a request
  // cancelled midway would otherwise leave the lock held until it expires. A failed unlock is only
  // logged, since the key change itself is already decided.
  if (auto unlock = d_.Locks.Mutex->Unlock(WithoutCancel(ctx.GetContext()), lock, *held)) {
    ctx.Log().WithError(unlock).Error("failed unlock domain keys");
  }
  if (err) return Fail(err);
  return publicKey;
}

// ---- what the tunnel server learns ----------------------------------------------------------------

Result<TunnelDeviceDomainListWithPerms> DomainCore::deviceWithBindDomainPerms(model::DBContext& ctx,
                                                                              const model::User& user,
                                                                              const model::Domain& device) {
  // Works out what the user may do with a tunnel device. Its owner and holders of the global right
  // over all video devices get every device right and the full-access mark. Others get the device
  // rights they hold in the VMS domain the device is bound to.
  TunnelDeviceDomainListWithPerms out{.DomainID = device.ID};
  // The owner is recognised from the record at hand, which spares the global permission read.
  bool full = device.UserID && *device.UserID == user.ID;
  if (!full) {
    auto all = d_.GlobalPerms->IsHasPerm(ctx, user, gperm::kManageAllVideoDevices);
    if (!all) return Fail(Errorf("failed check global permission: {}", all.error()));
    full = *all;
  }
  if (full) {
    out.Perms = DevicePerms();
    out.IsFullAccess = true;
    return out;
  }
  auto bound = d_.Devices->GetBindDomainIDByDeviceDomainID(ctx, device.ID);
  // A device bound to no VMS domain gives nobody but its owner and the administrators any right:
  // the others hold nothing in it, which is no failure.
  if (!bound && Is(bound.error(), store::ErrEntryNotFound())) return out;
  if (!bound) return Fail(Errorf("failed get bind domain id by device domain id: {}", bound.error()));
  auto perms = d_.DomainPerms->ListUserDomainsPerms(ctx, user, {*bound});
  if (!perms) return Fail(Errorf("failed get bind domain perms from store: {}", perms.error()));
  if (auto it = perms->find(*bound); it != perms->end()) {
    // Rights in the bound domain that are not about devices are dropped. A user holding the device
    // rename right and some camera right there gets the rename right alone, in the order of
    // DevicePerms().
    for (const auto& name : DevicePerms()) {
      if (it->second.contains(name)) out.Perms.push_back(name);
    }
  }
  return out;
}

// Builds the answer by domain type, all reads in one transaction. A next domain comes with a token
// and the user's rights, a tunnel device with its device rights, and other types with the login
// fields alone.
Result<UserDomainResponse> DomainCore::GetZrpUserDomainResponseV2(model::DBContext& ctx, const model::User& user,
                                                                  int64_t domainID) {
  UserDomainResponse out;
  Error err = d_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = d_.Domains->GetDomainByID(tx, domainID);
    if (!domain) return Errorf("failed get domain from store: {}", domain.error());
    if (domain->IsTypeNextDomain()) {
      auto next = [&]() -> Result<UserDomain> {
        auto perms = d_.DomainPerms->ListUserDomainsPerms(tx, user, {domainID});
        if (!perms) return Fail(Errorf("failed get domain perms from store: {}", perms.error()));
        // The private key is opened in a copy that serves to make the token and goes no further.
        // The record read from the store stays as it was and is the one put into the answer.
        model::Domain keyed = *domain;
        if (auto e = d_.Domains->OpenPrivateKey(keyed)) return Fail(e);
        auto [ud, e] = d_.Auth->GenerateDomainTokenByUserForDomain(user, keyed, d_.Auth->GetAccessTokenTTL());
        if (e) return Fail(Errorf("failed generate domain vms token for user: {}: {}", user.ID, e));
        UserDomain got = FromAuth(std::move(ud));
        got.Domain = *domain;  // the stored record, its key never handed on
        // The rights listed in the answer come from the permission read above, not from the token
        // generator. A domain without an entry there ends with an empty list.
        got.Permissions.clear();
        if (auto it = perms->find(domainID); it != perms->end()) {
          got.Permissions.assign(it->second.begin(), it->second.end());
        }
        return got;
      }();
      if (!next) return Errorf("failed get tokenized next domain: {}", next.error());
      out.Domain = std::move(*next);
    } else if (domain->IsTypeTunnelDevice()) {
      auto device = deviceWithBindDomainPerms(tx, user, *domain);
      if (!device) return Errorf("failed get device domain with permissions: {}", device.error());
      out.DeviceWithPerms = std::move(*device);
    }
    out.Login = user.Email;
    out.Password = user.ZNPassword;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// ---- connect answer ------------------------------------------------------------------------------

Error DomainCore::CheckConnectRate(model::DBContext& ctx, const std::string& key, Layer layer) {
  // Turns a refusal by the limiter into an error with a stable key and the time to wait. Nothing
  // is returned while the key is within its rate.
  const auto& limiter = d_.Locks.ConnLimiter;
  auto refused = limiter->CheckRate(ctx.GetContext(), key);
  if (!refused) return {};
  // The wait in whole seconds; the route answers it in milliseconds.
  const auto wait = std::chrono::duration<double>(limiter->GetTimeToPlusOne()).count();
  // The wait is rounded up, so an agent that waits the stated time does not come back too early:
  // 0.2 seconds is given as "1" and 14.3 as "15".
  auto err = apperror::NewAppError(std::string(kTooManyAttempts),
                                   "zrpagent made too many connection attempts and is blocked for a while", refused)
                 .WithValue("RateTTLSec", std::to_string(static_cast<int64_t>(std::ceil(wait))))
                 .Err();
  // The layers differ only in where the refusal is logged: the newer one uses the request's
  // logger, the older one the limiter's own.
  const log::Logger& log = layer == Layer::Newer ? ctx.Log() : limiter->Log();
  log.WithField("key", key).WithField("error", refused.Message()).Error(err.Message());
  return err;
}

Result<std::pair<std::string, bool>> DomainCore::zrpConnectAddr(const model::Domain& domain, const std::string& area) {
  const auto& app = d_.Cfg->App();
  // With the setting off, the address comes from fixed configuration. "external" gives the public
  // host and "internal" the internal one. Any other area gets the internal host when one is
  // configured, else the public host. Each host travels with its own secured flag, so the two must
  // be chosen together.
  if (!app.GetZRPAddrNew) {
    if (area == "external") return std::make_pair(app.ZrpConnectionHost, app.ZrpConnectionSecured);
    if (area == "internal" || !app.ZrpConnectionInternalHost.empty()) {
      return std::make_pair(app.ZrpConnectionInternalHost, app.ZrpConnectionInternalSecured);
    }
    return std::make_pair(app.ZrpConnectionHost, app.ZrpConnectionSecured);
  }
  if (!d_.Discovery) return Fail(NewError("failed search zrpserver: no service discovery"));
  // With discovery the area is not looked at: the server is found by the domain's type and region,
  // which is why a domain moved to another region gets a different server at its next connect.
  const std::vector<std::string> tags{"domainType=" + domain.Type, "region=" + domain.GetRegion()};
  auto found = d_.Discovery->Search("zarnexrp", tags);
  if (!found) return Fail(Errorf("failed search zrpserver: {}", found.error()));
  if (found->empty()) return Fail(NewError(fmt::format("zrpservers not found by tags: [{}]", fmt::join(tags, " "))));
  const discovery::ServiceInfo* pick = &found->front();
  if (found->size() > 1) {
    // Picks evenly at random among several servers, which spreads the agents. The generator is per
    // thread, so concurrent requests share no state and need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    pick = &(*found)[std::uniform_int_distribution<size_t>(0, found->size() - 1)(rng)];
  }
  // Managed domains connect over the LAN address their server registered, others over its WAN
  // address. The secured flag below is picked by the same test and has to stay in step with it.
  auto addr = domain.IsTypeManaged() ? pick->GetAddressByTag("agent_lan") : pick->GetWanAddress();
  // A server that is registered without the needed address counts as an error; the other servers
  // found are not tried.
  if (!addr || addr->empty()) {
    return Fail(NewError(fmt::format("not found zrpserver addr for domain {} with type: {} ", domain.ID, domain.Type)));
  }
  return std::make_pair(*addr, domain.IsTypeManaged() ? app.ZrpConnectionInternalSecured : app.ZrpConnectionSecured);
}

Result<DomainZrpConnectAddrInfo> DomainCore::ConnectReply(const model::Domain& domain,
                                                          const GetZRPConnectAddrBody& body) {
  // Mixes the domain's own switches with settings shared by all domains. The server address is
  // resolved last, and without one the whole reply is an error rather than a reply lacking an
  // address.
  const auto& app = d_.Cfg->App();
  DomainZrpConnectAddrInfo out;
  out.RunDataLoader = domain.RunDataLoader;
  out.RunProxy = domain.RunProxy;
  out.RunConfigSync = true;
  out.ZrpAgentPoolSize = app.ZrpAgentPoolSize;
  out.GetAllUnitsInterval = log::FormatDuration(app.ZrpAgentGetAllUnitsInterval);
  out.SyncSecurityIntervalMinutes = app.ZrpAgentSyncSecurityIntervalMinutes;
  out.SubscribeIPDeviceStateEvents = app.ZrpAgentSubscribeIPDeviceStateEvents;
  out.ZrpTunnelProtocol = TunnelProtocol(body.AcceptZrpTunnelProtocol);
  auto addr = zrpConnectAddr(domain, body.Area);
  if (!addr) return Fail(Errorf("failed get zrpserver addr from service discovery service: {}", addr.error()));
  out.ZrpConnectAddr = addr->first;
  out.ZrpConnectSecured = addr->second;
  return out;
}

// ---- lists and details -----------------------------------------------------------------------------

Error DomainCore::fillRightsAndSync(model::DBContext& ctx, const model::User& user,
                                    std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list, bool rights,
                                    bool sync, bool wrap) {
  // Reads sync flags and rights for the whole list with one call each instead of one per domain. A
  // switched-off read leaves its map empty, and ApplyRightsAndSync then leaves that field alone.
  // The wrap flag decides whether errors get a prefix or reach the caller as they came.
  const auto ids = IDsOf(list);
  std::map<int64_t, bool> synced;
  if (sync) {
    auto read = d_.Domains->ListSecuritySyncedStatus(ctx, user.ID, ids);
    if (!read) return wrap ? Errorf("failed list security statuses: {}", read.error()) : read.error();
    synced = std::move(*read);
  }
  std::map<int64_t, model::domainroles::DomainPerms> perms;
  if (rights) {
    auto read = d_.DomainPerms->ListUserDomainsPerms(ctx, user, ids);
    if (!read) return wrap ? Errorf("failed list user domain perms: {}", read.error()) : read.error();
    perms = std::move(*read);
  }
  ApplyRightsAndSync(list, perms, synced);
  return {};
}

// Fills in the live side of each domain from one selected connection. The callers that read in a
// transaction call it after that transaction has ended, so the registry is not asked while
// database work is open. A failed selection fails the whole list.
Error DomainCore::FillZrpDomainConnections(model::DBContext& ctx,
                                           std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list) {
  if (list.empty()) return {};
  const auto ids = IDsOf(list);
  // An empty capability list accepts any connection, so "online" here means that the domain has
  // some live connection, whatever its agent can do.
  auto selected = d_.Zrp->SelectConnectionForDomains(ctx, ids, {});
  if (!selected) return Errorf("failed select conn for domains [{}]: {}", fmt::join(ids, " "), selected.error());
  for (auto& d : list) {
    auto it = selected->find(d->Domain.ID);
    // Both a missing entry and a null pointer count as offline. The address fields are then left
    // as they were.
    if (it == selected->end() || !it->second) {
      d->Status = "offline";
      continue;
    }
    const auto& c = *it->second;
    d->Status = "online";
    d->PublicURL = c.GetWebClientURL();
    d->PublicZRPURL = c.GetPublicZRPURL();
    d->WebClientURL = c.GetWebClientURL();
    d->AdditionalWebClientURL = c.GetAdditionalWebClientURL();
    d->FailoverURL = c.GetFailoverURL();
    // The node name is read only if the agent sent its VMS information, because both pointers may
    // be null on a live connection.
    if (c.DomainInfoMsg && c.DomainInfoMsg->VMSInfo) d->ConnVMSServerName = c.GetVMSNodeName();
    // Addresses that depend on an agent's capability are given only when the connection has it;
    // otherwise the fields stay as they were.
    if (c.HasWebConfiguratorCapability()) {
      d->WebConfiguratorURL = c.GetWebConfiguratorURL();
      d->AdditionalWebConfiguratorURL = c.GetAdditionalWebConfiguratorURL();
    }
    if (c.HasNblProxyCapability()) {
      d->RerozAuthority = c.NameZrpServer;
      d->RerozConnKey = c.ConnKey;
    }
  }
  return {};
}

Result<model::DomainPage> DomainCore::ListDomainsByUserPagedNotTx(model::DBContext& ctx,
                                                                  const std::vector<std::string>& types,
                                                                  const model::User& user,
                                                                  const util::ListPageParams& page,
                                                                  const model::ExcludeDomainInfoParams* exclude,
                                                                  Layer layer) {
  // The stored part of the page is read in one transaction and the connection state is added after
  // it. Each costly part can be switched off through exclude, and the page then comes without it.
  model::DomainPage out;
  Error err = d_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto read = d_.Domains->ListDomains(tx, types, user, page);
    if (!read) return read.error();
    out = std::move(*read);
    if (!model::IsExcludeManagedFields(exclude)) {
      if (auto e = d_.Domains->FillDomainManagedFields(tx, out.Domains)) return e;
    }
    return fillRightsAndSync(tx, user, out.Domains, !model::IsExcludeUserDomainPermissions(exclude),
                             !model::IsExcludeSecuritySyncedStatus(exclude), layer == Layer::Newer);
  });
  if (err) return Fail(err);
  if (!model::IsExcludeZrpInfo(exclude)) {
    if (auto e = FillZrpDomainConnections(ctx, out.Domains)) return Fail(e);
  }
  return out;
}

Result<model::DomainsWithGroups> DomainCore::ListDomainsWithGroupsByUserNotTx(model::DBContext& ctx,
                                                                              const model::User& user,
                                                                              std::optional<int64_t> parentGroupID) {
  // Without a parent group the list is read for group 0. Groups get their counts one by one, while
  // the domains are filled in bulk afterwards.
  auto read = d_.Domains->ListDomainsWithGroups(ctx, user, parentGroupID.value_or(0));
  if (!read) return Fail(read.error());
  auto out = std::move(*read);
  for (auto& g : out.DomainGroups) {
    // Counts the domains found under the group's path in the role tree. With 5 domains found and 2
    // of them live, the group shows 5 and 2. A group without a node is asked for with an empty
    // path.
    auto ids = d_.DomainRoles->GetDomainGroupDomainIDs(ctx, g->DomainNode ? g->DomainNode->Path : "");
    Error err;
    if (!ids) {
      err = Errorf("failed get domain group ids with error: {}", ids.error());
    } else {
      g->DomainsCount = static_cast<int64_t>(ids->size());
      // An empty group does not ask the tunnel registry, and its online count keeps the value it
      // came with.
      if (!ids->empty()) {
        auto online = d_.Zrp->FindOnlineDomainsFrom(ctx, *ids);
        if (!online) err = Errorf("failed find online domains: {}", online.error());
        else g->DomainsOnlineCount = static_cast<int64_t>(online->size());
      }
    }
    // One group whose counts cannot be read fails the whole list, so a returned list has no
    // half-counted groups.
    if (err) return Fail(Errorf("failed fill domain groups addinational data: {}", err));
  }
  if (auto err = d_.Domains->FillDomainManagedFields(ctx, out.Domains)) return Fail(err);
  // The sync and permission reads pass their errors on as they came.
  if (auto err = fillRightsAndSync(ctx, user, out.Domains, true, true, false)) return Fail(err);
  if (auto err = FillZrpDomainConnections(ctx, out.Domains)) return Fail(err);
  return out;
}

// Lists what a user may do in each domain, in the order the domains are read. It takes the user by
// id and checks no caller's rights, so that is left to whoever calls it.
Result<std::vector<DomainWithPermission>> DomainCore::GetUserDomainPermissions(model::DBContext& ctx, int64_t userID) {
  auto user = d_.Users->GetUserByID(ctx, userID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) return Fail(Errorf("user with id {} not found", userID));
    return Fail(user.error());
  }
  util::ListPageParamsImpl all(0, kEveryDomainLimit);
  auto page = d_.Domains->ListDomains(ctx, {}, *user, all);
  if (!page) return Fail(page.error());
  std::vector<DomainWithPermission> out;
  // Returns before the permission read when there are no domains to ask about.
  if (page->Domains.empty()) return out;
  auto perms = d_.DomainPerms->ListUserDomainsPerms(ctx, *user, IDsOf(page->Domains));
  if (!perms) return Fail(Errorf("failed get domain permissions with error: {}", perms.error()));
  const model::domainroles::DomainPermsSettings settings{d_.Cfg->App().UserPermissionDomainMediaFiles,
                                                         d_.Cfg->App().UserPermissionDomainManualExport};
  for (const auto& d : page->Domains) {
    // Service domains are left out even when the user has rights in them, and so is a domain with
    // no entry in the permission map. The result can thus be shorter than the list read above.
    if (d->Domain.IsService) continue;
    auto it = perms->find(d->Domain.ID);
    if (it == perms->end()) continue;
    out.push_back({d->Domain.ID, model::domainroles::NewDomainPermsResponse(it->second, d->Domain.Type, settings)});
  }
  return out;
}

Result<model::DomainPage> DomainCore::ListAllDomains(model::DBContext& ctx, const model::User& user,
                                                     std::optional<int64_t> limit, std::optional<int64_t> offset,
                                                     Layer layer) {
  // The list is not filtered by the user's own domains, so it requires the administrator role,
  // checked before anything is read.
  auto admin = d_.GlobalRoles->IsUserHasRole(ctx, user.ID, std::string(model::globalroles::kAdminRoleUID));
  if (!admin) return Fail(admin.error());
  if (!*admin) return Fail(apperror::ErrUserHasNotRequiredGlobalPermission().Err());
  int64_t l = limit.value_or(kAllDomainsDefaultLimit);
  if (l > kAllDomainsMaxLimit) l = kAllDomainsMaxLimit;
  // A negative limit reads nothing rather than every row.
  if (l < 0) l = 0;
  // A missing or negative offset starts from the first row.
  int64_t o = offset.value_or(0);
  if (o < 0) o = 0;
  model::DomainPage out;
  Error err = d_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto read = d_.Domains->ListAllDomains(tx, l, o);
    if (!read) return read.error();
    out = std::move(*read);
    // The older layer's answer carries the managed fields together with their values, so it takes
    // a different fill call from the newer one.
    if (layer == Layer::Older) return d_.Domains->FillDomainManagedFieldsWithValues(tx, out.Domains);
    return d_.Domains->FillDomainManagedFields(tx, out.Domains);
  });
  if (err) return Fail(err);
  return out;
}

Result<model::DomainWithAdditionalData> DomainCore::FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
    model::DBContext& ctx, int64_t domainID, int64_t userID, Layer layer) {
  // The permission read takes a user record, but only an id is at hand. This record has nothing
  // but the id set and must not be passed to code that needs other fields.
  model::User user;
  user.ID = userID;
  // A list of one, so that the single domain goes through the same helpers as the paged lists. It
  // holds exactly one entry once the transaction has succeeded, which makes front() valid at the
  // end.
  std::vector<std::shared_ptr<model::DomainWithAdditionalData>> one;
  Error err = d_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto d = d_.Domains->GetDomainWithAdditionalData(tx, domainID, userID);
    if (!d) {
      // The older layer passes the read error on untouched. The newer one turns a missing domain
      // into a not-found error and puts a prefix on the rest.
      if (layer == Layer::Older) return d.error();
      if (Is(d.error(), store::ErrEntryNotFound())) {
        return apperror::NewNotFoundError("error.domain.not.found", "domain not found", d.error()).Err();
      }
      return Errorf("failed to find domain with additional data: {}", d.error());
    }
    one.push_back(std::make_shared<model::DomainWithAdditionalData>(std::move(*d)));
    auto perms = d_.DomainPerms->ListUserDomainsPerms(tx, user, {domainID});
    if (!perms) return perms.error();
    // Having no entry means the user has no right in the domain, and the request is refused. Past
    // this point the map is not empty, so ApplyRightsAndSync will set the permissions.
    if (!perms->contains(domainID)) {
      return apperror::NewForbiddenError("error.user.has.not.required.permission.in.domain",
                                         "error user do not have permission for domain")
          .Err();
    }
    auto synced = d_.Domains->ListSecuritySyncedStatus(tx, userID, {domainID});
    if (!synced) return synced.error();
    ApplyRightsAndSync(one, *perms, *synced);
    return {};
  });
  if (err) return Fail(err);
  // Connection state and managed fields are added after the transaction, and a failure in either
  // fails the request.
  if (auto e = FillZrpDomainConnections(ctx, one)) return Fail(e);
  if (auto e = d_.Domains->FillDomainManagedFields(ctx, one)) return Fail(e);
  return std::move(*one.front());
}

Result<std::vector<model::Domain>> DomainCore::ListDomainsVMSVersionInfo(model::DBContext& ctx,
                                                                         const model::User& user,
                                                                         const std::string& sortKey,
                                                                         const std::string& search) {
  // The user goes into the query itself, so the result is already limited to that user and no
  // separate permission check follows.
  auto got = d_.Domains->ListUserDomainsVMSVersion(ctx, user, sortKey, search);
  if (!got) return Fail(Errorf("failed to get user on-site domains vms version: {}", got.error()));
  return got;
}

// ---- connections -----------------------------------------------------------------------------------

Result<DomainConnsInfo> DomainCore::GetDomainConnsInfo(model::DBContext& ctx, const model::User& user,
                                                       int64_t domainID, const std::string& connKey, Layer layer) {
  // The domain's existence is checked before the user's rights, so a missing domain answers not
  // found rather than forbidden.
  auto domain = LiveDomain(ctx, domainID, false);
  if (!domain) return Fail(domain.error());
  if (auto err = d_.DomainPerms->CheckUserHasAnyPermInDomain(ctx, domainID, user)) return Fail(err);
  auto conns = d_.Zrp->ListZrpDomainConnections(ctx, {domainID});
  if (!conns) {
    return Fail(layer == Layer::Newer ? Errorf("failed get domain conns from conn store: {}", conns.error())
                                      : Errorf("faled get domain conns from conn store: {}", conns.error()));
  }
  DomainConnsInfo out{.Status = "offline"};
  auto it = conns->find(domainID);
  // No entry and an empty list both mean offline, with no connections in the answer.
  if (it == conns->end() || it->second.empty()) return out;
  out.Status = "online";
  for (const auto& c : it->second) {
    // The key narrows the list but not the status. With connections "a" and "b" live, asking for
    // "c" gives "online" and an empty list. An empty key keeps them all.
    if (!c || (!connKey.empty() && c->ConnKey != connKey)) continue;
    out.Conns.push_back({.PublicURL = c->GetPublicZRPURL(),
                         .ZrpServerName = c->NameZrpServer,
                         .ConnKey = c->ConnKey,
                         .NodeName = c->DomainInfoMsg && c->DomainInfoMsg->VMSInfo ? c->GetVMSNodeName() : ""});
  }
  return out;
}

// Asks for a connection whose agent has the web server capability, so a domain that is online
// through other agents alone still gives the not-found error. It does not check the user: callers
// have to do that first, as GetPublicURLForDomain does.
Result<std::string> DomainCore::WebClientURL(model::DBContext& ctx, int64_t domainID) {
  auto selected = d_.Zrp->SelectConnectionForDomains(ctx, {domainID}, {std::string(model::AgentCapWebServer)});
  if (!selected) return Fail(Errorf("failed select connection for domain: {}", selected.error()));
  auto it = selected->find(domainID);
  if (it == selected->end() || !it->second) {
    return Fail(apperror::NewNotFoundError("error.conn.not.found", "connection with web server capability not found").Err());
  }
  return it->second->GetWebClientURL();
}

// ---- regions, clusters, video storage ----------------------------------------------------------------

Result<SupportedRegions> DomainCore::ListSupportDomainRegions(model::DBContext& ctx, const model::User& user) {
  // The regions are shown to those who may create some kind of domain. The two sets come back side
  // by side, remote first and managed second.
  if (auto err = d_.GlobalPerms->CheckUserCanCreateAnyDomains(ctx, user)) return Fail(err);
  return SupportedRegions{d_.Cfg->App().RemoteDomainsRegionsSet, d_.Cfg->App().ManagedDomainsRegionsSet};
}

Result<std::vector<std::string>> DomainCore::GetListClusterNames(model::DBContext& ctx, const model::User& user) {
  // Clusters and storage paths concern managed domains alone, so both lists take the right to
  // create those.
  if (auto err = d_.GlobalPerms->CheckPerm(ctx, user, gperm::kCreateManagedDomains)) {
    return Fail(Errorf("error while checking user domain permissions for get cluster list: {}", err));
  }
  return d_.Cfg->App().Clusters;
}

// The archive sizes the live containers of the domains claim, in gigabytes (none counts 0).
Result<int64_t> DomainCore::claimedArchiveGB(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  auto containers = d_.Containers->GetContainersByDomainIDs(ctx, domainIDs);
  if (!containers) return Fail(containers.error());
  int64_t gb = 0;
  for (const auto& [id, list] : *containers) {
    // A container without an archive size adds nothing. Sizes of 100, none and 50 give 150.
    for (const auto& c : list) gb += c.ArchiveSizeInGB.value_or(0);
  }
  return gb;
}

// Total bytes of the volume less the claimed gigabytes; an unreadable volume counts 0, logged.
Result<VideoStoragePath> DomainCore::unclaimedOnPath(model::DBContext& ctx, const std::string& path,
                                                     const std::vector<int64_t>& domainIDs) {
  int64_t claimed = 0;
  // With no domains on the path nothing is claimed, and the container service is not asked.
  if (!domainIDs.empty()) {
    auto gb = claimedArchiveGB(ctx, domainIDs);
    if (!gb) return Fail(gb.error());
    claimed = *gb;
  }
  VideoStoragePath out{.Path = path};
  uint64_t total = 0;
  if (auto size = d_.Storage->GetTotalSizeInBytes(path)) {
    total = *size;
  } else {
    // The failure goes into the entry instead of being returned, so one unreadable volume does not
    // hide the others in a list. A container read that fails, in contrast, fails the call.
    out.Err = Errorf("error while getting the size path:{}", size.error());
    ctx.Log().WithField("path", path).WithError(out.Err).Error("failed get video storage size");
  }
  // Both sides are made signed before the subtraction, because claims may exceed the volume and an
  // unsigned result would wrap to a huge number. A 100 GB volume with 150 GB claimed gives minus
  // 50 GB, so callers must expect negative values.
  out.FreeSize = static_cast<int64_t>(total) - claimed * static_cast<int64_t>(kBytesInGB);
  return out;
}

Result<std::vector<VideoStoragePath>> DomainCore::ListVideoStoragePaths(model::DBContext& ctx, const model::User& user) {
  if (auto err = d_.GlobalPerms->CheckPerm(ctx, user, gperm::kCreateManagedDomains)) return Fail(err);
  // The result has one entry per configured path, in the configured order, including paths that no
  // domain uses.
  const auto& paths = d_.Cfg->App().VideoStoragePaths;
  std::vector<VideoStoragePath> out;
  if (paths.empty()) return out;
  // The domains of all paths are read at once; a path missing from the map has no domains and its
  // whole size is free.
  auto byPath = d_.Domains->GetDomainsByArchivePaths(ctx, paths);
  if (!byPath) return Fail(byPath.error());
  for (const auto& path : paths) {
    std::vector<int64_t> ids;
    if (auto it = byPath->find(path); it != byPath->end()) {
      for (const auto& d : it->second) ids.push_back(d.ID);
    }
    auto entry = unclaimedOnPath(ctx, path, ids);
    if (!entry) return Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<int64_t> DomainCore::GetVideoStorageFreeSpaceLeftBytes(model::DBContext& ctx, const model::User& user,
                                                              int64_t domainID, Layer layer) {
  // Free space is reckoned for the whole volume: the claims of every domain with the same archive
  // path count, not just those of the domain asked about.
  if (auto err = d_.DomainPerms->CheckUserHasAnyPermInDomain(ctx, domainID, user)) return Fail(err);
  auto domain = d_.Domains->GetDomainByID(ctx, domainID);
  if (!domain) return Fail(domain.error());
  const std::string path = domain->ArchivePath.value_or("");
  // A domain whose video is stored nowhere has no free space to tell: the caller asked of the
  // wrong domain (400 with the key), not a failure of the server.
  if (path.empty() && layer == Layer::Newer) {
    return Fail(apperror::NewValidationError("archive.path.is.not.set.for.domain", "the domain has no archive path").Err());
  }
  std::vector<int64_t> ids;
  // In the older layer an empty path gets this far. It skips the domain lookup, so nothing counts
  // as claimed.
  if (!path.empty()) {
    auto byPath = d_.Domains->GetDomainsByArchivePaths(ctx, {path});
    if (!byPath) return Fail(byPath.error());
    if (auto it = byPath->find(path); it != byPath->end()) {
      for (const auto& d : it->second) ids.push_back(d.ID);
    }
  }
  auto entry = unclaimedOnPath(ctx, path, ids);
  if (!entry) return Fail(entry.error());
  return entry->FreeSize;
}

// ---- corvial token and subscriptions -----------------------------------------------------------------

Result<std::pair<int64_t, std::string>> DomainCore::GenerateTokenCorvialDomain(model::DBContext& ctx,
                                                                               const model::User& user,
                                                                               int64_t domainID) {
  // Three conditions must hold before a token is made: the domain exists, the user has the global
  // right to create corvial domains, and the user owns this domain or holds rights in it.
  auto domain = d_.Domains->GetDomainByID(ctx, domainID);
  if (!domain) {
    if (Is(domain.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewValidationError("error.domain.not.found", "domain not found", domain.error()).Err());
    }
    return Fail(Errorf("failed get domain from store: {}", domain.error()));
  }
  if (auto err = d_.GlobalPerms->CheckPerm(ctx, user, gperm::kCreateCorvialDomains)) return Fail(err);
  // A never-expiring domain token is handed out only for a corvial domain that the caller created
  // or holds a role in: the global right alone would reach every tenant's domain.
  bool own = domain->IsTypeCorvial() && domain->UserID && *domain->UserID == user.ID;
  if (!own && domain->IsTypeCorvial()) {
    // The permission read is needed only when ownership did not already settle the matter.
    auto perms = d_.DomainPerms->ListUserDomainsPerms(ctx, user, {domainID});
    if (!perms) return Fail(perms.error());
    own = perms->contains(domainID);
  }
  if (!own) return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden").Err());
  return std::make_pair(domain->ID, d_.Auth->GenerateDomainToken(*domain));
}

// Shared start of subscribing and unsubscribing: the domain must exist, the acting user must hold
// the share right in it, and the subscribed user must exist. The right is checked before the user
// lookup, so someone without it cannot find out which user ids exist.
Result<model::User> DomainCore::SubscriptionTarget(model::DBContext& ctx, const model::User& user,
                                                   int64_t subscribedUserID, int64_t domainID) {
  auto domain = LiveDomain(ctx, domainID, true);
  if (!domain) return Fail(domain.error());
  if (auto e = d_.DomainPerms->CheckPermInDomain(ctx, domainID, user, dperm::kShare)) return Fail(e);
  auto u = d_.Users->GetUserByID(ctx, subscribedUserID);
  if (u) return u;
  // An unknown user id is the caller's mistake and becomes a validation error, with the id in its
  // cause. Other store errors pass through unchanged.
  if (Is(u.error(), store::ErrEntryNotFound())) {
    return Fail(apperror::NewValidationError("error.subscribed.user.not.found", "user with subscribe id not found",
                                             Errorf("user with id {} not found: {}", subscribedUserID, u.error()))
                    .Err());
  }
  return Fail(u.error());
}

// ---- changes ---------------------------------------------------------------------------------------

Error DomainCore::UpdateDomainRegion(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                     const std::string& region, bool disconnect) {
  // Moving a domain to another region takes the rename right. The check comes before the
  // transaction, so a refused user opens none.
  if (auto err = d_.DomainPerms->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return err;
  Error err = d_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = LiveDomain(tx, domainID, false);
    if (!domain) return domain.error();
    // An empty region would be an update with nothing to write: nothing changes.
    if (region.empty()) return {};
    model::DomainUpdateParams p;
    p.Region = region;
    if (auto e = d_.Domains->UpdateDomain(tx, *domain, p)) return Errorf("failed update domain params in store: {}", e);
    return {};
  });
  if (err) return err;
  // Live connections are dropped only after the new region is committed. In the other order an
  // agent could reconnect at once and be sent to a server of the old region. The request to
  // disconnect is honoured for an empty region too.
  if (disconnect) {
    // The region is already stored, so a failed disconnect is logged and the call still succeeds.
    if (auto e = d_.Zrp->DisconnectDomain(ctx, domainID)) {
      ctx.Log().WithField("domainId", domainID).WithError(e).Error("disconnect domain error");
    }
  }
  return {};
}

Error DomainCore::UpdateBackupDepthByUserGlobalMode(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    int64_t count) {
  // Rests on a global right, so the user needs no role in the domain itself.
  if (auto err = d_.GlobalPerms->CheckPerm(ctx, user, gperm::kEditDomainBackupUpdate)) return err;
  // A count of 0 is treated as no change and succeeds without a write.
  if (count == 0) return {};
  // The domain is not read first: the update gets a record in which only the id is set, and no
  // other field of it may be relied on.
  model::Domain target;
  target.ID = domainID;
  model::DomainUpdateParams p;
  p.BackupsMaxCount = count;
  if (auto err = d_.Domains->UpdateDomain(ctx, target, p)) return Errorf("failed update domain params in store: {}", err);
  return {};
}

// ---- add codes, quotas, subscriptions ----------------------------------------------------------------

Result<model::Domain> DomainCore::AcquireExistsDomain(model::DBContext& ctx, int64_t domainID, const model::User& user) {
  // Returns the domain to a user who holds its default role and refuses everyone else with a
  // forbidden error. A missing domain is told apart from a store failure, so that the first
  // answers not found.
  auto d = d_.Domains->GetDomainByID(ctx, domainID);
  if (!d) {
    if (Is(d.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewNotFoundError("error.domain.not.found", "domain not found", d.error()).Err());
    }
    return Fail(Errorf("failed get domain from store: {}", d.error()));
  }
  auto admin = d_.DomainRoles->IsUserHasDefaultRoleInDomain(ctx, *d, user);
  if (!admin) return Fail(Errorf("failed check user has default role: {}", admin.error()));
  if (!*admin) return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden").Err());
  return d;
}

Error DomainCore::ApplyAddTokenRegion(model::DBContext& ctx, model::DomainAddToken& token, const std::string& region) {
  // An empty region or the one the token already has leaves the token alone. This comes before the
  // check against the allowed regions, so a token keeps working with its own region even after
  // that region leaves the configuration.
  if (region.empty() || region == token.Region.value_or("")) return {};
  const auto& allowed = d_.Cfg->App().RemoteDomainsRegionsSet;
  if (std::find(allowed.begin(), allowed.end(), region) == allowed.end()) {
    return apperror::NewValidationError("error.bad.request", "bad request", Errorf("region {} not support", region)).Err();
  }
  if (auto e = d_.Domains->UpdateAddDomainToken(ctx, token.Token, region)) return Errorf("failed update add domain token: {}", e);
  // The record in memory follows the store, not the other way round: after a failed update the
  // caller's token still shows the region that is stored.
  token.Region = region;
  return {};
}

Error DomainCore::UpdateQuotaByDomainID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                        std::optional<int64_t> userID, std::optional<int64_t> size,
                                        std::optional<int64_t> fixedSize, Layer layer) {
  if (auto e = d_.GlobalPerms->CheckPerm(ctx, user, gperm::kUpdateUploadQuota)) return e;
  // The fixed quota takes a second global right on top of the first. Both checks come before any
  // write, so a request for both changes is refused whole if one right is missing.
  if (fixedSize) {
    if (auto e = d_.GlobalPerms->CheckPerm(ctx, user, gperm::kUpdateUploadFixedQuota)) return e;
  }
  // The user's share is changed when a user and a size come together; one without the other does
  // not start that change.
  const bool budget = userID && size;
  // The store takes no empty change: a size of 0 would write nothing, so it is refused.
  if ((budget && *size <= 0) || (size && *size < 0) || (fixedSize && *fixedSize < 0)) {
    return apperror::NewValidationError("error.bad.request", "quota sizes must be positive").Err();
  }
  // Written once for both layers, with the context as its parameter, so that it can run inside a
  // transaction or directly on the caller's context.
  auto change = [&](model::DBContext& tx) -> Error {
    auto domain = layer == Layer::Newer ? LiveDomain(tx, domainID, false) : d_.Domains->GetDomainByID(tx, domainID);
    if (!domain) {
      if (layer == Layer::Older && Is(domain.error(), store::ErrEntryNotFound())) {
        return apperror::NewDomainWithIDNotFound(domainID);
      }
      return domain.error();
    }
    if (budget) {
      // Confirms that the user exists before anything is written for them.
      auto owner = d_.Users->GetUserByID(tx, *userID);
      if (!owner) return owner.error();
      model::DomainUpdateParams p;
      // The size is stored twice, in the domain's row and in the user's quota for the domain, and
      // the two writes belong together.
      p.MmSize = *size;
      if (auto e = d_.Domains->UpdateDomain(tx, *domain, p)) return Errorf("failed update domain params in store: {}", e);
      auto q = d_.Quotas->UpdateQuotaForDomainAndUser(tx, domainID, owner->ID, *size);
      if (!q) return q.error();
    }
    if (fixedSize) {
      auto q = d_.Quotas->UpdateFixedQuotaForDomain(tx, domainID, *fixedSize);
      if (!q) return Errorf("failed to update fixed quota for domain: {}", q.error());
    }
    return {};
  };
  // The newer layer opens a transaction here, so a failed quota write also undoes the domain's new
  // size. The older layer runs on the context it was given, so its writes are undone together only
  // if the caller has opened a transaction.
  return layer == Layer::Newer ? d_.Transactor->DoInTx(ctx, change) : change(ctx);
}

// Checks and write share one transaction. The acting user needs the share right, and the
// subscribed user must pass the holdsRole test that the caller supplies, which lets each layer
// keep its own idea of holding a role.
Error DomainCore::SubscribeToDomain(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                    int64_t domainID, const std::string& type, bool onDetectors, bool onDisconnections,
                                    const RoleTest& holdsRole) {
  return d_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto target = SubscriptionTarget(tx, user, subscribedUserID, domainID);
    if (!target) return target.error();
    if (auto e = holdsRole(tx, *target)) return e;
    // Text messages need a number to go to, so this type is refused for a user without a phone.
    // Other types are not tested here.
    if (type == "sms" && !target->IsPhoneExists()) {
      return apperror::NewValidationError("error.user.has.not.phone.number", "subscribed.user.has.not.phone.number")
          .Err();
    }
    model::DomainSubscription s{.UserID = target->ID,
                                .DomainID = domainID,
                                .Type = type,
                                .SubscribeOnDetectors = onDetectors,
                                .SubscribeOnDisconnections = onDisconnections};
    // Creates the subscription or updates the existing one, so asking again with other flags is a
    // change and not a duplicate error.
    return d_.Domains->CreateOrUpdateDomainSubscription(tx, s);
  });
}

Error DomainCore::UnsubscribeFromDomain(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                        int64_t domainID) {
  return d_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // The same checks as for subscribing, but without the role test: a user who has since lost
    // their role in the domain can still be unsubscribed.
    auto target = SubscriptionTarget(tx, user, subscribedUserID, domainID);
    if (!target) return target.error();
    return d_.Domains->DeleteDomainSubscription(tx, domainID, target->ID);
  });
}

}  // namespace zc::appservices::domains
