// The camera, group and unit mirroring of a domain.
#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "cloud/configsync/service/service.h"
#include "cloud/errors/entity.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/util/retrier/retrier.h"
#include "common/unavailable.h"
#include "common/uuid.h"

namespace zc::configsync::service {

namespace {

std::string NewID() {
  auto id = NewUUIDv4();
  return id ? *id : std::string();
}

bool NumberDiffers(const std::optional<double>& stored, double remote) {
  const double v = stored ? *stored : 0;
  return std::isnan(v) || std::isnan(remote) || v != remote;
}

// A nullable text takes the remote text when they differ (null counting as empty text).
bool TakeText(std::optional<std::string>& stored, const std::string& remote) {
  if (stored.value_or("") == remote) return false;
  stored = remote;
  return true;
}

// The stored node names that no remote node has (in the store's order), logged.
std::vector<std::string> VanishedNodes(Ctx& ctx, const std::vector<std::string>& stored,
                                       const std::vector<model::VMSDomainNode>& nodes, const char* deleting) {
  std::set<std::string> remote;
  for (const auto& n : nodes) remote.insert(n.Name);
  std::vector<std::string> vanished;
  for (const auto& n : stored) {
    if (!remote.contains(n)) vanished.push_back(n);
  }
  if (vanished.empty()) {
    ctx.Log().Debug("not exsits nodes not found");
  } else {
    ctx.Log().WithField("not exist nodes", fmt::format("[{}]", fmt::join(vanished, " "))).Debug(deleting);
  }
  return vanished;
}

// A site's texts may hold NUL characters ("\u0000" in its JSON), which no text column can hold:
// they are left out, so that one such camera or group does not stop the rest of the domain's
// mirror from following the site. Gives how many texts lost one.
int64_t DropNul(std::string& text) {
  const auto n = std::erase(text, '\0');
  return n > 0 ? 1 : 0;
}
int64_t DropNul(std::vector<std::string>& texts) {
  int64_t n = 0;
  for (auto& t : texts) n += DropNul(t);
  return n;
}
int64_t DropNul(std::set<std::string>& texts) {
  if (std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.contains('\0'); })) return 0;
  std::set<std::string> kept;
  int64_t n = 0;
  for (std::string t : texts) {
    n += DropNul(t);
    kept.insert(std::move(t));
  }
  texts = std::move(kept);
  return n;
}
int64_t DropNul(model::RemoteCamera& c) {
  return DropNul(c.VMSUid) + DropNul(c.NodeName) + DropNul(c.DisplayID) + DropNul(c.AccessPoint) +
         DropNul(c.DisplayName) + DropNul(c.Comment) + DropNul(c.GroupsIDs) + DropNul(c.Model) + DropNul(c.Vendor) +
         DropNul(c.Version) + DropNul(c.IpAddress) + DropNul(c.SerialNumber);
}
int64_t DropNul(model::RemoteGroup& g) {
  return DropNul(g.GroupID) + DropNul(g.Name) + DropNul(g.Description) + DropNul(g.Parent) + DropNul(g.Groups);
}
template <class T>
int64_t DropNul(std::vector<T>& items) {
  int64_t n = 0;
  for (auto& i : items) n += DropNul(i);
  return n;
}
void WarnDroppedNul(const log::Logger& log, int64_t texts) {
  if (texts > 0) log.WithField("texts", texts).Warn("NUL characters left out of texts the site reported");
}

// Whether the site's node list tells which nodes left the domain. An empty list does not, nor one
// that holds a node without a name (a site answering half-started, or a list of something else):
// every stored node would count as gone, and its objects with it.
bool NodesTellWhoLeft(const log::Logger& log, const std::vector<model::VMSDomainNode>& nodes) {
  if (nodes.empty()) return false;
  const auto unnamed = std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.Name.empty(); });
  if (unnamed == 0) return true;
  log.WithField("unnamed nodes", static_cast<int64_t>(unnamed))
      .Warn("the site's node list holds nodes without a name: no node is taken as gone");
  return false;
}

// The cameras or groups of the site's answer whose key (access point, group id) is too long for
// the mirror's index are left out, with a warning: one of them would stop the whole difference
// from being written, at every later sync too. One the mirror holds already fits, and stays.
template <class T, class S, class Key>
void DropUnkeyable(const log::Logger& log, std::vector<T>& items, const std::vector<S>& stored, Key key, const char* what) {
  const auto too_long = [&](const auto& i) { return key(i).size() > kMaxKeyBytes; };
  if (std::none_of(items.begin(), items.end(), too_long)) return;
  std::set<std::string_view> held;
  for (const auto& s : stored) {
    if (too_long(s)) held.insert(key(s));
  }
  const auto n = std::erase_if(items, [&](const T& i) { return too_long(i) && !held.contains(key(i)); });
  if (n > 0) {
    log.WithFields({{std::string(what), static_cast<int64_t>(n)}, {"longest key", static_cast<int64_t>(kMaxKeyBytes)}})
        .Warn(fmt::format("{} whose key is too long to be kept left out", what));
  }
}

// An item the site names twice by its key is taken once, as named last: the mirror holds one row
// per key of a domain, and a second row would stop the whole difference from being written, at
// every later sync too. A group named twice is one; so is a camera that two nodes both list for a
// while (one moving between the nodes of a pair) or that one node lists twice.
template <class T, class Key>
void DropRepeated(const log::Logger& log, std::vector<T>& items, Key key, const char* what) {
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < items.size(); ++i) last[key(items[i])] = i;
  if (last.size() == items.size()) return;
  // Which to keep is settled before any item moves: the map's keys view the items' texts.
  std::vector<bool> keep(items.size(), false);
  for (const auto& [k, i] : last) keep[i] = true;
  std::vector<T> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(items[i]));
  }
  log.WithField(what, static_cast<int64_t>(items.size() - kept.size()))
      .Warn(fmt::format("{} the site named more than once taken once, as named last", what));
  items = std::move(kept);
}

// The record of one sync run of a domain: its span and what the difference it applies counts.
template <class Diff>
CFSync SyncRecordOf(int64_t domain_id, Time started, const Diff& diff) {
  CFSync sync;
  sync.ID = NewID();
  sync.DomainID = domain_id;
  sync.Started = started;
  sync.Finished = Time::Now();
  sync.Added = static_cast<int64_t>(diff.added.size());
  sync.Changed = static_cast<int64_t>(diff.changed.size());
  sync.Removed = static_cast<int64_t>(diff.removed.size());
  return sync;
}

}  // namespace

// ---- the camera difference ----

bool slicesEqual(std::vector<std::string>& a, std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

CFCamera newCameraFromRemote(const model::RemoteCamera& r, Time now) {
  CFCamera c;
  c.ID = NewID();
  c.AccessPoint = r.AccessPoint;
  c.DisplayID = r.DisplayID;
  c.Model = r.Model;
  c.Vendor = r.Vendor;
  c.CountStreams = r.CountStreams;
  c.VmsUid = r.VMSUid;
  c.NodeName = r.NodeName;
  c.DisplayName = r.DisplayName;
  c.Comment = r.Comment;
  c.Version = r.Version;
  c.IpAddress = r.IpAddress;
  c.SerialNumber = r.SerialNumber;
  c.GeoLatitude = r.GeoLatitude;
  c.GeoLongitude = r.GeoLongitude;
  c.GeoAzimuth = r.GeoAzimuth;
  c.GroupsIDs = r.GroupsIDs;
  c.Enabled = r.Enabled;
  c.Created = c.Updated = now;
  return c;
}

bool compareCameras(CFCamera& s, const model::RemoteCamera& r, Time now) {
  bool changed = false;
  auto num = [&](std::optional<double>& stored, double remote) {
    if (NumberDiffers(stored, remote)) {
      stored = remote;
      changed = true;
    }
  };
  num(s.GeoLatitude, r.GeoLatitude);
  num(s.GeoLongitude, r.GeoLongitude);
  num(s.GeoAzimuth, r.GeoAzimuth);
  changed |= TakeText(s.Version, r.Version);
  changed |= TakeText(s.Comment, r.Comment);
  changed |= TakeText(s.DisplayName, r.DisplayName);
  changed |= TakeText(s.IpAddress, r.IpAddress);
  changed |= TakeText(s.SerialNumber, r.SerialNumber);
  auto text = [&](std::string& stored, const std::string& remote) {
    if (stored != remote) {
      stored = remote;
      changed = true;
    }
  };
  text(s.Model, r.Model);
  text(s.Vendor, r.Vendor);
  text(s.DisplayID, r.DisplayID);
  std::vector<std::string> remote_groups = r.GroupsIDs;
  if (!slicesEqual(s.GroupsIDs, remote_groups)) {
    s.GroupsIDs = std::move(remote_groups);
    changed = true;
  }
  if (s.CountStreams != r.CountStreams) {
    s.CountStreams = r.CountStreams;
    changed = true;
  }
  if (s.Enabled != r.Enabled) {
    s.Enabled = r.Enabled;
    changed = true;
  }
  if (changed) s.Updated = now;
  return changed;
}

CameraDiff domainCamerasDiff(Time now, std::vector<CFCamera>& stored, model::RemoteCameras& remote,
                             const std::set<std::string>& online) {
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.AccessPoint < b.AccessPoint; });
  std::sort(remote.begin(), remote.end(), [](const auto& a, const auto& b) { return a.AccessPoint < b.AccessPoint; });
  CameraDiff d;
  auto gone = [&](const CFCamera& c) {
    if (online.contains(c.NodeName.value_or(""))) d.removed.push_back(c);
  };
  size_t i = 0, j = 0;
  while (i < stored.size() && j < remote.size()) {
    if (stored[i].AccessPoint < remote[j].AccessPoint) {
      gone(stored[i++]);
    } else if (remote[j].AccessPoint < stored[i].AccessPoint) {
      d.added.push_back(newCameraFromRemote(remote[j++], now));
    } else {
      CFCamera c = stored[i];
      if (compareCameras(c, remote[j], now)) d.changed.push_back(std::move(c));
      ++i;
      ++j;
    }
  }
  for (; i < stored.size(); ++i) gone(stored[i]);
  for (; j < remote.size(); ++j) d.added.push_back(newCameraFromRemote(remote[j], now));
  return d;
}

// ---- camera sync ----

Error Service::SyncConfigForDomainAsync(Ctx& ctx, int64_t domain_id, std::chrono::milliseconds delay) {
  auto bg = backgroundContext(ctx);
  const Context run_ctx = bg->GetContext();
  const log::Logger log = bg->Log();
  std::weak_ptr<Service> self = weak_from_this();
  d_.retrier->DoWithDelay(run_ctx, fmt::format("sync-config-{}", domain_id), delay, [self, run_ctx, log, domain_id] {
    // A run refused because the breaker is open (another domain's site timed out) is no answer
    // about this domain, and nothing else would ask for it again: it waits, holding the domain's
    // key, until the breaker lets runs through, a bounded number of times.
    for (int put_off = 0;; ++put_off) {
      std::chrono::milliseconds wait{0};
      {
        auto s = self.lock();
        if (!s) return;
        Error err = s->cbExecSyncDomainCameraConfig(run_ctx, log, domain_id);
        if (!err) return;
        const bool refused = Is(err, CircuitBreaker::ErrOpenState()) || Is(err, CircuitBreaker::ErrTooManyRequests());
        if (!refused || put_off >= kMaxCameraSyncPutOffs) {
          log.WithField("domainId", domain_id).WithError(err).Error("camera sync of the domain failed");
          return;
        }
        wait = s->cameraSyncPutOff();
        log.WithFields({{"domainId", domain_id}, {"put off", log::FormatDuration(wait)}})
            .WithError(err)
            .Warn("camera sync of the domain refused by the circuit breaker, put off");
      }
      std::this_thread::sleep_for(wait);
    }
  });
  return Error();
}

std::chrono::milliseconds Service::cameraSyncPutOff() const {
  // Open: until it lets trial runs through. Half-open with its trials under way: they end within
  // a run's limit.
  const auto open = d_.breaker->OpenFor();
  return std::max<std::chrono::milliseconds>(open ? *open : d_.sync_limit, std::chrono::milliseconds(50));
}

Error Service::cbExecSyncDomainCameraConfig(const Context& ctx, const log::Logger& log, int64_t domain_id) {
  Error err = d_.breaker->Execute(
      [&]() -> Error {
        auto [limited, cancel] = WithTimeout(ctx, d_.sync_limit);
        // The run goes on in a task of its own; its result has a place to go even when nobody
        // waits for it any more.
        auto result = std::make_shared<std::promise<Error>>();
        auto done = result->get_future();
        std::shared_ptr<Service> self = shared_from_this();
        std::thread([self, result, limited = limited, log, domain_id] {
          auto run = appcontext::NewAppContext(limited, log);
          Error e;
          try {
            e = self->syncConfigForDomain(*run, domain_id);
          } catch (const std::exception& ex) {
            e = NewError(std::string("camera sync threw: ") + ex.what());
          }
          result->set_value(std::move(e));
        }).detach();
        // A run that ended because its time was up timed out too.
        if (done.wait_for(d_.sync_limit) != std::future_status::ready || limited.Err()) {
          cancel();
          return ErrSyncTimeout();
        }
        Error run_err = done.get();
        cancel();
        if (run_err) return Errorf("failed exec sync domain config with error: {}", run_err);
        return Error();
      },
      [](const Error& e) { return e == ErrSyncTimeout(); });
  if (err == CircuitBreaker::ErrOpenState()) return Errorf("operation interrupted by circuit breaker: {}", err);
  if (err == CircuitBreaker::ErrTooManyRequests()) return Errorf("to many requests for half-open circuit breaker: {}", err);
  return err;
}

Error Service::deleteCamerasForNotExistsNodes(Ctx& ctx, int64_t domain_id, const std::vector<model::VMSDomainNode>& nodes) {
  auto stored = d_.store->GetNodesFromCameras(ctx, domain_id);
  if (!stored) return Errorf("failed get domain nodes from cameras from store: {}", stored.error());
  const auto vanished = VanishedNodes(ctx, *stored, nodes, "try delete not exist nodes cameras");
  if (vanished.empty()) return Error();
  if (Error err = d_.store->DeleteCamerasByParams(ctx, domain_id, vanished)) {
    return Errorf("failed delete cameras from store with error: {}", err);
  }
  return Error();
}

Error Service::syncConfigForDomain(Ctx& ctx, int64_t domain_id) {
  const log::Logger log = ctx.Log().WithField("domainId", domain_id);
  ctx.SetLog(log);
  log.Debug("started config sync for domain");
  const Time started = Time::Now();
  const Context c = ctx.GetContext();

  auto nodes = d_.zrp->GetDomainNodes(c, domain_id);
  if (!nodes && !Is(nodes.error(), model::ErrEntityNotFound())) {
    return Errorf("failed get domain nodes with error: {}", nodes.error());
  }
  int64_t nul_texts = 0;
  if (nodes) {
    for (auto& n : *nodes) nul_texts += DropNul(n.Name);
  }
  if (nodes && NodesTellWhoLeft(log, *nodes)) {
    log.WithField("nodes count", static_cast<int64_t>(nodes->size())).Debug("got remote nodes");
    if (Error err = deleteCamerasForNotExistsNodes(ctx, domain_id, *nodes)) {
      return Errorf("failed delete not exists nodes objects with error: {}", err);
    }
  }
  auto online = d_.zrp->GetDomainOnlineServersNames(c, domain_id);
  if (!online) return Errorf("failed get domain online servers with error: {}", online.error());
  auto fetched = d_.zrp->GetCamerasByDomain(c, domain_id);
  if (!fetched) return Errorf("failed received remote cameras with error: {}", fetched.error());
  model::RemoteCameras* remote = &fetched->Cameras;
  // A node online a moment ago whose agent was not asked after all (its tunnel was cut between
  // the two looks) said nothing of its cameras: they are kept, as an offline node's are.
  if (fetched->AnsweredNodes) {
    std::erase_if(*online, [&](const std::string& n) { return !fetched->AnsweredNodes->contains(n); });
  }
  nul_texts += DropNul(*online) + DropNul(*remote);
  WarnDroppedNul(log, nul_texts);
  // The access point is the key the lists are compared by: a list that holds a camera without one
  // is no list of the site's cameras (a site answering half-started), and the mirror stays as it is.
  if (const auto unkeyed = std::count_if(remote->begin(), remote->end(), [](const auto& r) { return r.AccessPoint.empty(); })) {
    return Errorf("failed received remote cameras with error: {}",
                  Errorf("the site's camera list holds {} cameras without an access point", unkeyed));
  }
  auto stored = d_.store->ListCameras(ctx, domain_id);
  if (!stored) return Errorf("failed reading cameras list from store with error: {}", stored.error());
  DropUnkeyable(log, *remote, *stored, [](const auto& c) -> const std::string& { return c.AccessPoint; }, "cameras");
  DropRepeated(log, *remote, [](const auto& c) -> const std::string& { return c.AccessPoint; }, "cameras");
  const size_t stored_count = stored->size();

  CameraDiff diff = domainCamerasDiff(Time::Now(), *stored, *remote, *online);
  for (auto& cam : diff.added) cam.DomainID = domain_id;
  CFSync sync = SyncRecordOf(domain_id, started, diff);
  // A domain deleted while the run asked its agents keeps no cameras: its deletion waits for this
  // write, or this write finds it deleted and writes nothing.
  auto written = writeWhileDomainLive(ctx, domain_id, [&](Ctx& tx) {
    return d_.store->ApplyCameraChanges(tx, sync, diff.added, diff.changed, diff.removed);
  });
  if (written && !*written) {
    log.Info("the domain is deleted: its cameras are not written");
    return Error();
  }
  const Error applied = written ? Error() : written.error();
  log::LogWithError(log.WithFields({{"added", sync.Added},
                               {"removed", sync.Removed},
                               {"changed", sync.Changed},
                               {"remote cameras", static_cast<int64_t>(remote->size())},
                               {"stored cameras", static_cast<int64_t>(stored_count)}}),
               applied, "applied camera changes");
  if (applied) return applied;

  if (Error err = d_.queue->PublishDomainCameraConfigChanged(c, domain_id)) {
    return Errorf("unable to publish cameras config changed event with error: {}", err);
  }
  if (!diff.added.empty() || !diff.removed.empty()) {
    UnitStatistics s;
    s.EventType = "unit.statistics.success";
    s.DomainID = domain_id;
    s.UnitType = "unit.type.camera";
    for (const auto& r : *remote) {
      if (!r.NodeName.empty()) {
        s.NodeName = r.NodeName;
        break;
      }
    }
    s.ParameterName = "unit.parameter.name.camera";
    s.ParameterValue = static_cast<int64_t>(stored_count) + sync.Added - sync.Removed;
    s.Timestamp = Time::Now();
    if (Error err = d_.queue->PublishUnitStatistics(c, s)) {
      return Errorf("unable to publish unit statistics event with error: {}", err);
    }
  }
  return Error();
}

// ---- group sync ----

GroupDiff domainGroupsDiff(Time now, std::vector<CFGroup>& stored, model::RemoteGroups& remote) {
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.GroupID < b.GroupID; });
  std::sort(remote.begin(), remote.end(), [](const auto& a, const auto& b) { return a.GroupID < b.GroupID; });
  auto make = [&](const model::RemoteGroup& r) {
    CFGroup g;
    g.ID = NewID();
    g.GroupID = r.GroupID;
    g.Name = r.Name;
    g.Description = r.Description;
    g.Parent = r.Parent;
    g.Groups = r.Groups;
    g.Created = g.Updated = now;
    return g;
  };
  auto compare = [&](CFGroup& s, const model::RemoteGroup& r) {
    bool changed = TakeText(s.Name, r.Name);
    changed |= TakeText(s.Description, r.Description);
    changed |= TakeText(s.Parent, r.Parent);
    std::vector<std::string> rg = r.Groups;
    if (!slicesEqual(s.Groups, rg)) {
      s.Groups = std::move(rg);
      changed = true;
    }
    s.Updated = now;
    return changed;
  };
  GroupDiff d;
  size_t i = 0, j = 0;
  while (i < stored.size() && j < remote.size()) {
    if (stored[i].GroupID < remote[j].GroupID) {
      d.removed.push_back(stored[i++]);
    } else if (remote[j].GroupID < stored[i].GroupID) {
      d.added.push_back(make(remote[j++]));
    } else {
      CFGroup g = stored[i];
      if (compare(g, remote[j])) d.changed.push_back(std::move(g));
      ++i;
      ++j;
    }
  }
  for (; i < stored.size(); ++i) d.removed.push_back(stored[i]);
  for (; j < remote.size(); ++j) d.added.push_back(make(remote[j]));
  return d;
}

namespace {

// One group sync of the domain within limit. A site that stalls on its group list would hold the
// domain's key for the agent call's own limit (20 minutes), every request meanwhile only marking
// one more run after it: at the limit the run is given up (its context ends with it, so that
// nothing it is still waiting for gets written), logged as failed, and the key let go.
Error GroupSyncWithin(const std::shared_ptr<Service>& svc, const Context& ctx, const log::Logger& log,
                      int64_t domain_id, std::chrono::milliseconds limit) {
  auto [limited, cancel] = WithTimeout(ctx, limit);
  // The run goes on in a task of its own; its result has a place to go even when nobody waits for
  // it any more.
  auto result = std::make_shared<std::promise<Error>>();
  auto done = result->get_future();
  std::thread([svc, result, limited = limited, log, domain_id] {
    Error e;
    try {
      e = svc->syncGroupsForDomain(*appcontext::NewAppContext(limited, log), domain_id);
    } catch (const std::exception& ex) {
      e = NewError(std::string("group sync threw: ") + ex.what());
    }
    result->set_value(std::move(e));
  }).detach();
  Error err;
  if (done.wait_for(limit) != std::future_status::ready) {
    err = ErrSyncTimeout();
  } else if ((err = done.get()) && limited.Err()) {
    err = ErrSyncTimeout();  // it failed because its time was up
  }
  cancel();
  if (err == ErrSyncTimeout()) log.WithField("domainId", domain_id).WithError(err).Error("group sync of the domain failed");
  return err;
}

}  // namespace

Error Service::SyncGroupsForDomainAsync(Ctx& ctx, int64_t domain_id) {
  auto bg = backgroundContext(ctx);
  std::weak_ptr<Service> self = weak_from_this();
  d_.retrier->Do(bg->GetContext(), fmt::format("sync-groups-{}", domain_id), [self, bg, domain_id, limit = d_.sync_limit] {
    if (auto s = self.lock()) (void)GroupSyncWithin(s, bg->GetContext(), bg->Log(), domain_id, limit);
  });
  return Error();
}

Error Service::syncGroupsForDomain(Ctx& ctx, int64_t domain_id) {
  const log::Logger log =
      ctx.Log().WithFields({{"domainId", domain_id}, {"where", std::string("Service.SyncGroupsForDomainAsync")}});
  log.Debug("Started group synchronization for domain");
  const Time started = Time::Now();
  auto remote = d_.zrp->GetGroupsByDomain(ctx.GetContext(), domain_id);
  log::LogWithError(log.WithField("groups", static_cast<int64_t>(remote ? remote->size() : 0)), remote ? Error() : remote.error(),
               "received remote groups");
  if (!remote) return remote.error();
  WarnDroppedNul(log, DropNul(*remote));
  // The list replaces the mirror whole: one that holds a group without an id is no list of the
  // site's groups (a site answering half-started), and the mirror stays as it is.
  if (const auto unkeyed = std::count_if(remote->begin(), remote->end(), [](const auto& g) { return g.GroupID.empty(); })) {
    Error err = Errorf("the site's group list holds {} groups without an id", unkeyed);
    log.WithError(err).Error("received remote groups");
    return err;
  }
  auto stored = d_.store->ListGroups(ctx, domain_id);
  log::LogWithError(log, stored ? Error() : stored.error(), "read group list from database");
  if (!stored) return stored.error();
  DropUnkeyable(log, *remote, *stored, [](const auto& g) -> const std::string& { return g.GroupID; }, "groups");
  DropRepeated(log, *remote, [](const auto& g) -> const std::string& { return g.GroupID; }, "groups");
  const size_t stored_count = stored->size();
  GroupDiff diff = domainGroupsDiff(Time::Now(), *stored, *remote);
  for (auto& g : diff.added) g.DomainID = domain_id;
  CFSync sync = SyncRecordOf(domain_id, started, diff);
  auto written = writeWhileDomainLive(ctx, domain_id, [&](Ctx& tx) {
    return d_.store->ApplyGroupChanges(tx, sync, diff.added, diff.changed, diff.removed);
  });
  if (written && !*written) {
    log.Info("the domain is deleted: its groups are not written");
    return Error();
  }
  const Error applied = written ? Error() : written.error();
  log::LogWithError(log.WithFields({{"added", sync.Added},
                               {"removed", sync.Removed},
                               {"changed", sync.Changed},
                               {"remote groups", static_cast<int64_t>(remote->size())},
                               {"stored groups", static_cast<int64_t>(stored_count)}}),
               applied, "applied group changes");
  if (applied) return applied;
  if (Error err = d_.queue->PublishDomainGroupConfigChanged(ctx.GetContext(), domain_id)) {
    log.WithField("error", err.Message()).Error("unable to publish groups config changed event");
  }
  log.Debug("Group synchronization finished successfully");
  return Error();
}

Result<std::vector<GroupShortInfo>> Service::GetDomainGroupsByUser(Ctx& ctx, int64_t user_id) {
  auto domains = d_.backend->GetDomainsWithPermissions(ctx.GetContext(), user_id);
  if (!domains) return Fail(Errorf("failed get domain permisstions for user with error: {}", domains.error()));
  if (domains->empty()) return std::vector<GroupShortInfo>{};
  std::vector<int64_t> ids;
  for (const auto& d : *domains) ids.push_back(d.DomainID);
  return d_.store->ListGroupShortInfoByDomainIDs(ctx, ids);
}

Result<std::vector<CFGroup>> Service::GetGroups(Ctx& ctx, int64_t domain_id) { return d_.store->ListGroups(ctx, domain_id); }

Result<std::vector<GroupShortInfo>> Service::GetGroupShortInfoByDomainIDs(Ctx& ctx, const std::vector<int64_t>& domain_ids) {
  return d_.store->ListGroupShortInfoByDomainIDs(ctx, domain_ids);
}

// ---- units ----

namespace {

using model::units::RemoteArchive;
using model::units::RemoteDetector;
using model::units::RemoteUnit;

// The stored unit with the pushed values; null when the two are not of one kind.
CFUnitPtr updateUnit(const RemoteUnit& pushed, const CFUnit& stored, Time now) {
  const std::string type = pushed.GetType();
  if (type == kUnitTypeArchive) {
    const auto* p = dynamic_cast<const RemoteArchive*>(&pushed);
    const auto* s = dynamic_cast<const CFArchive*>(&stored);
    if (!p || !s) return nullptr;
    auto out = std::make_shared<CFArchive>(*s);
    out->Size = p->Size;
    out->DisplayID = p->DisplayID;
    out->Updated = now;
    return out;
  }
  if (IsDetectorType(type)) {
    const auto* p = dynamic_cast<const RemoteDetector*>(&pushed);
    const auto* s = dynamic_cast<const CFDetector*>(&stored);
    if (!p || !s) return nullptr;
    auto out = std::make_shared<CFDetector>(*s);
    out->DetectorType = p->DetectorType;
    out->CameraAccessPoint = p->CameraAccessPoint;
    out->AccessPoint = p->AccessPoint;
    out->Updated = now;
    return out;
  }
  return nullptr;
}

}  // namespace

UnitDiff domainUnitsDiff(Time now, int64_t domain_id, const model::units::RemoteUnitDiff& diff, const CFUnits& stored) {
  std::map<std::string, CFUnitPtr> by_uid;
  for (const auto& u : stored) {
    if (u) by_uid[u->GetUid()] = u;
  }
  UnitDiff out;
  // A unit without a uid is no unit the node can name again: it is neither added nor changed (and
  // with a full list, not kept).
  // A uid the push adds twice is added once, with the values named last.
  std::map<std::string, size_t> added_at;
  for (const auto& u : diff.Added) {
    if (!u || u->GetUid().empty()) continue;
    if (auto it = by_uid.find(u->GetUid()); it != by_uid.end()) {
      if (auto upd = updateUnit(*u, *it->second, now)) out.changed.push_back(std::move(upd));
      continue;
    }
    if (auto at = added_at.find(u->GetUid()); at != added_at.end()) {
      if (auto upd = updateUnit(*u, *out.added[at->second], now)) out.added[at->second] = std::move(upd);
      continue;
    }
    const size_t before = out.added.size();
    const std::string type = u->GetType();
    if (type == kUnitTypeArchive) {
      if (const auto* a = dynamic_cast<const RemoteArchive*>(u.get())) {
        auto n = std::make_shared<CFArchive>();
        n->ID = NewID();
        n->DomainID = domain_id;
        n->DisplayID = a->DisplayID;
        n->Size = a->Size;
        n->VmsUid = a->GetUid();
        n->NodeName = diff.NodeName;
        n->Created = n->Updated = now;
        out.added.push_back(std::move(n));
      }
    } else if (IsDetectorType(type)) {
      if (const auto* d = dynamic_cast<const RemoteDetector*>(u.get())) {
        auto n = std::make_shared<CFDetector>();
        n->ID = NewID();
        n->DomainID = domain_id;
        n->VmsUid = d->GetUid();
        n->NodeName = diff.NodeName;
        n->Type = type;
        n->DetectorType = d->DetectorType;
        n->CameraAccessPoint = d->CameraAccessPoint;
        n->AccessPoint = d->AccessPoint;
        n->Created = n->Updated = now;
        out.added.push_back(std::move(n));
      }
    }
    if (out.added.size() > before) added_at[u->GetUid()] = before;
  }
  for (const auto& u : diff.Changed) {
    if (!u || u->GetUid().empty()) continue;
    if (auto it = by_uid.find(u->GetUid()); it != by_uid.end()) {
      if (auto upd = updateUnit(*u, *it->second, now)) out.changed.push_back(std::move(upd));
    }
  }
  if (diff.NotCached) {
    std::set<std::string> kept;
    for (const auto& u : diff.Added) {
      if (u && !u->GetUid().empty()) kept.insert(u->GetUid());
    }
    for (const auto& [uid, u] : by_uid) {
      if (!kept.contains(uid)) out.removed.push_back(u);
    }
  } else {
    for (const auto& u : diff.Removed) {
      if (!u) continue;
      if (auto it = by_uid.find(u->GetUid()); it != by_uid.end()) out.removed.push_back(it->second);
    }
  }
  return out;
}

Error Service::deleteUnitsForNotExistsNodes(Ctx& ctx, int64_t domain_id, const std::vector<model::VMSDomainNode>& nodes) {
  auto stored = d_.store->GetNodesFromUnits(ctx, domain_id);
  if (!stored) return Errorf("failed get domain nodes from units from store: {}", stored.error());
  const auto vanished = VanishedNodes(ctx, *stored, nodes, "try delete not exist nodes units");
  if (vanished.empty()) return Error();
  if (Error err = d_.store->DeleteDetectorsByParams(ctx, domain_id, vanished)) {
    return Errorf("failed delete detectors for not exist nodes from store with error: {}", err);
  }
  if (Error err = d_.store->DeleteArchivesByParams(ctx, domain_id, vanished)) {
    return Errorf("failed delete archives for not exist nodes from store with error: {}", err);
  }
  return Error();
}

Error Service::SaveUnitsForDomain(Ctx& ctx, int64_t domain_id, const model::units::RemoteUnitDiff& diff) {
  const log::Logger log =
      ctx.Log().WithFields({{"domainId", domain_id}, {"where", std::string("Service.SaveUnitsForDomain")}});
  log.Debug("started units saving for domain");
  int64_t without_uid = 0;
  for (const auto* list : {&diff.Added, &diff.Changed}) {
    for (const auto& u : *list) without_uid += u && u->GetUid().empty() ? 1 : 0;
  }
  if (without_uid > 0) {
    log.WithFields({{"nodeName", diff.NodeName}, {"units without uid", without_uid}})
        .Warn("pushed units without a uid left out");
  }
  auto nodes = d_.zrp->GetDomainNodes(ctx.GetContext(), domain_id);
  if (!nodes && !Is(nodes.error(), model::ErrEntityNotFound())) {
    // The site's nodes come from its agent through the tunnel: when they cannot be had, the site is
    // away, and the VMS is asked to come again (503) rather than told of an internal failure.
    return WrapWithText(fmt::format("failed get domain nodes with error: {}", nodes.error()), {nodes.error(), ErrUnavailable()});
  }
  if (nodes && NodesTellWhoLeft(log, *nodes)) {
    log.WithField("nodes count", static_cast<int64_t>(nodes->size())).Debug("got remote nodes");
    if (Error err = deleteUnitsForNotExistsNodes(ctx, domain_id, *nodes)) {
      return Errorf("failed delete not exists nodes units with error: {}", err);
    }
  }
  // The node's stored units are read and the difference applied under the node's lock: a push
  // that comes again while the first is still being written (its sender gave up waiting) finds
  // the units the first one added, instead of adding them a second time.
  Error read_failed;
  auto written = writeWhileDomainLive(ctx, domain_id, [&](Ctx& tx) -> Error {
    if (Error e = d_.store->LockNodeUnits(tx, domain_id, diff.NodeName)) return e;
    auto stored = d_.store->ListUnits(tx, domain_id, diff.NodeName);
    if (!stored) return read_failed = stored.error();
    UnitDiff d = domainUnitsDiff(Time::Now(), domain_id, diff, *stored);
    log.WithFields({{"added units count", static_cast<int64_t>(d.added.size())},
                    {"changed units count", static_cast<int64_t>(d.changed.size())},
                    {"removed units count", static_cast<int64_t>(d.removed.size())}})
        .Debug("update units info");
    if (Error e = d_.store->ApplyUnitChanges(tx, d.added, d.changed, d.removed)) return e;
    // The domain's units are read back whole or not at all: a push that would leave more than its
    // reads take is refused as a whole, and the mirror stays as it was.
    if (d.added.empty()) return Error();
    auto within = d_.store->UnitsWithinBound(tx, domain_id, diff.NodeName);
    if (!within) return within.error();
    return *within ? Error() : ErrTooManyUnits();
  });
  if (!written) {
    log.WithField("error", written.error().Message())
        .Error(read_failed ? "failed reading units list from database" : "failed applying unit diffs");
    return written.error();
  }
  if (!*written) {
    log.Info("the domain is deleted: its units are not written");
    return Error();
  }
  if (Error err = sendUnitStatistics(ctx, domain_id)) {
    log.WithField("error", err.Message()).Error("failed sending final units statistics");
    return err;
  }
  log.Debug("Unit diffs applied successfully");
  return Error();
}

Result<bool> Service::writeWhileDomainLive(Ctx& ctx, int64_t domain_id, const std::function<Error(Ctx&)>& write) {
  bool live = false;
  Error err = d_.store->DoInTransactionMode(ctx, [&](Ctx& tx) -> Error {
    auto held = d_.store->HoldDomainIfLive(tx, domain_id);
    if (!held) return held.error();
    live = *held;
    return live ? write(tx) : Error();
  });
  if (err) return Fail(err);
  return live;
}

Error Service::sendUnitStatistics(Ctx& ctx, int64_t domain_id) {
  const Time now = Time::Now();
  std::vector<UnitStatistics> records;
  auto archives = d_.store->GetArchivesAmount(ctx, {domain_id});
  if (!archives) return archives.error();
  for (const auto& a : *archives) {
    records.push_back({"unit.statistics.success", domain_id, "unit.type.archive", a.NodeName,
                       "unit.parameter.name.archive", a.Count, now});
  }
  auto detectors = d_.store->GetDetectorTypesAmount(ctx, {domain_id});
  if (!detectors) return detectors.error();
  for (const auto& d : *detectors) {
    records.push_back({"unit.statistics.success", domain_id, "unit.type.detector", d.NodeName, d.DetectorType, d.Amount, now});
  }
  for (const auto& r : records) {
    if (Error err = d_.queue->PublishUnitStatistics(ctx.GetContext(), r)) return err;
  }
  return Error();
}

}  // namespace zc::configsync::service
