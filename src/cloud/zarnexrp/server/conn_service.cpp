/*
 * Takes agent connections through their whole life. AcceptAsync starts a handshake thread, where
 * addConnSafe runs addConn: greeting bytes, muxer, domain info, authentication, registry record,
 * pool entry. After that a timer renews the record, and the muxer's callbacks retire or remove the
 * connection; rmConn does the teardown once, guarded by closing_. Timers and callbacks hand
 * blocking work to a worker pool. The lock cm_lock_ guards both connection maps and orders their
 * changes against shutdown. Update commands for the registry travel separately, through a bounded
 * queue drained by RunConnInfoUpdateHandler.
 */
#include "cloud/zarnexrp/server/conn_service.h"

#include <pthread.h>

#include <charconv>

#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/strconv/strconv.h"
#include "common/tasks/worker_pool.h"

namespace zc::zrp::server {

using namespace std::chrono_literals;

namespace {

constexpr size_t kHelloSize = 17;
// An upper bound for a single read, not a required length: a shorter name is taken as it came.
constexpr size_t kProtocolSize = 15;
// 1 MiB; a longer domain info answer fails the handshake.
constexpr size_t kMaxDomainInfoBytes = 1 << 20;
// With 30 commands waiting, a further one is dropped with a warning.
constexpr size_t kUpdateQueueCap = 30;

// Body of the POST that carries a text to the agent, in the form {"message": "..."}.
struct AgentMsg {
  std::string Message;  // "message"
};

// Runs fn on a detached thread with a small stack.
bool SpawnDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB for the whole call chain of fn, so large buffers belong on the heap.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread takes ownership of this heap copy and frees it through its unique_ptr. If no thread
  // starts, nobody else holds it and it is deleted below; fn is moved from in either case, so the
  // caller can't run it afterwards.
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        // An exception leaving a thread's function would end the process.
        try {
          (*f)();
        } catch (...) {
        }
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return false;
  }
  return true;
}

using log::LogWithError;

}  // namespace
}  // namespace zc::zrp::server

// The server namespace is closed above and opened again below because a template can't be
// specialised from a namespace that doesn't enclose it.
template <>
struct zc::json::Describe<zc::zrp::server::AgentMsg> {
  static constexpr auto fields = zc::Fields(Field("message", &zc::zrp::server::AgentMsg::Message));
};

namespace zc::zrp::server {

// Parsing and printing again gives one spelling per number: "007" becomes "7". Comparisons and
// metric labels that use the text then agree with those made from the integer. On failure msg is
// left as it was.
Error CanonicalizeDomainID(model::DomainInfoMsg& msg) {
  auto id = strconv::Atoi(msg.DomainID);
  if (!id) return Errorf("domain id {} is not a decimal number", strconv::Quote(msg.DomainID));
  msg.DomainID = std::to_string(*id);
  return {};
}

// ---- Conn ----------------------------------------------------------------------------------------

Result<netconn::ConnPtr> Conn::OpenStream() const {
  if (!connMuxer) return Fail(NewError("session closed"));
  return connMuxer->Open();
}

// Gives 0 until authentication has passed, as domainInfo is set only then.
int64_t Conn::DomainIDNum() const { return domainInfo ? domainInfo->GetIDInt64() : 0; }

std::string Conn::NodeName() const {
  return model::VMSInfo::GetNodeName(domainInfo && domainInfo->VMSInfo ? domainInfo->VMSInfo.get() : nullptr);
}

// ---- ConnService ---------------------------------------------------------------------------------

ConnService::ConnService(ConnServiceOptions opts) : opts_(std::move(opts)), auth_(opts_.backend) {
  opts_.log = opts_.log.WithField("logTag", std::string("connService"));
  // One thread serves every timer, so a callback that blocked would delay the renewals of all
  // connections; callbacks therefore pass their work to runBlocking.
  timers_ = std::make_unique<tasks::IoThreads>(tasks::IoThreads::Options{.name = "zrp-timers", .threads = 1});
  timers_->Start();
  pool_ = std::make_unique<tasks::WorkerPool>(tasks::WorkerPool::Options{
      .name = "zrp-conns", .threads = 8, .queue_capacity = 64 * 1024, .logger = opts_.log});
}

// Connections are removed while the timers and the pool still run. The timers end before the pool
// because their callbacks submit work to it.
ConnService::~ConnService() {
  Shutdown();
  // Timer callbacks and queued work use this object: both end before it goes.
  timers_->Stop();
  timers_->Join();
  pool_->Shutdown();
}

// Tasks run on eight workers or on a thread of their own, so two tasks for one connection may
// overlap or change order. The flags in Conn settle which of them acts.
void ConnService::runBlocking(std::function<void()> fn) {
  // fn is passed without a move so that it is still whole for the fallback.
  if (auto err = pool_->TrySubmit(fn); err) {
    // A full queue must not lose a removal or a renewal: run it on a thread of its own.
    if (!SpawnDetached(std::move(fn))) opts_.log.WithError(err).Error("no task for connection work");
  }
}

void ConnService::AcceptAsync(netconn::ConnPtr conn, std::string id, ConnUpgrade upgrade) {
  // fetch_add returns the count before the addition: with a limit of 100, the hundredth handshake
  // sees 99 and enters, the next sees 100 and is refused.
  if (shut_down_.load() || handshakes_.fetch_add(1) >= opts_.max_handshakes) {
    if (!shut_down_.load()) handshakes_.fetch_sub(1);
    opts_.log.WithField("connId", id).Warn("too many agent handshakes at once: connection closed");
    conn->Close();
    return;
  }
  // Keeps the service alive while the handshake runs. The service must itself be owned by a
  // shared_ptr, or this call throws.
  auto self = shared_from_this();
  bool started = SpawnDetached([self, conn, id, upgrade = std::move(upgrade)] {
    netconn::ConnPtr c = conn;
    if (upgrade) {
      // The upgrade may return another connection to carry on with. If it fails, addConnSafe is
      // never reached, so the connection is closed and the count lowered here.
      auto up = upgrade(conn);
      if (!up) {
        self->opts_.log.WithField("connId", id).WithError(up.error()).Error("Error on adding connection");
        conn->Close();
        self->handshakes_.fetch_sub(1);
        return;
      }
      c = *up;
    }
    (void)self->addConnSafe(c, id);
    self->handshakes_.fetch_sub(1);
  });
  // Without a thread nothing else would lower the count or close the connection.
  if (!started) {
    handshakes_.fetch_sub(1);
    conn->Close();
  }
}

// The out parameter c tells how far addConn came. While it is null there is just the raw
// connection to close; once it is set, rmConn undoes the session, the pool entry and the record.
Result<ConnPtr> ConnService::addConnSafe(netconn::ConnPtr conn, const std::string& id) {
  ConnPtr c;
  auto res = addConn(conn, id, c);
  if (!res) {
    const log::Logger& l = c ? c->Log : opts_.log;
    (c ? l : l.WithField("connId", id)).WithError(res.error()).Error("Error on adding connection");
    if (c) {
      rmConn(c, res.error());
    } else {
      opts_.metrics->CountRemovedConnection();
      conn->Close();
    }
    return Fail(res.error());
  }
  return *res;
}

// Agents that send no protocol name are supported: silence for the length of protocol_delay_ means
// yamux. Such an agent therefore waits that long in each handshake.
Result<std::string> ConnService::readZrpTunnelProtocol(netconn::Conn& conn, const log::Logger& log) {
  if (auto err = conn.SetReadDeadline(netconn::Clock::now() + protocol_delay_.load()); err) {
    return Fail(Errorf("failed set read deadline: {}", err));
  }
  char buf[kProtocolSize];
  auto n = conn.Read(buf, sizeof buf);
  std::string protocol;
  if (!n) {
    // A timeout is a valid answer here; any other read error ends the handshake.
    if (!netconn::IsTimeout(n.error())) return Fail(Errorf("failed read zrp tunnel protocol: {}", n.error()));
    protocol = std::string(connmuxer::kProtocolYamux);
    log.WithField("protocol", protocol).Debug("zrp tunnel protocol was not read, set default");
  } else if (*n == 0) {
    return Fail(Errorf("failed read zrp tunnel protocol: {}", netconn::ErrEOF()));
  } else {
    protocol.assign(buf, *n);
    log.WithField("protocol", protocol).Debug("zrp tunnel protocol was read");
  }
  // The deadline belongs to the connection and would otherwise expire later, in the middle of the
  // muxer's reads.
  if (auto err = conn.SetReadDeadline(netconn::kNoDeadline); err) {
    return Fail(Errorf("failed set read deadline: {}", err));
  }
  return protocol;
}

// Asks the agent over a fresh stream of the new session, which also shows that the session works.
// One deadline covers the whole exchange, so a silent agent can't hold the handshake thread.
Error ConnService::RequestConnInfo(const ConnPtr& c, model::DomainInfoMsg& out) {
  auto st = c->OpenStream();
  if (!st) return Errorf("error while getting conn info: {}", st.error());
  (void)(*st)->SetDeadline(netconn::Clock::now() + opts_.agent_request_timeout);
  auto ans = util::SimpleExchange(**st, "GET", kAgentDomainInfoPath, kPlaceholderHost, "", "", kMaxDomainInfoBytes);
  (*st)->Close();
  if (!ans) {
    // The error is recognised by its text, so this string must stay equal to the one
    // SimpleExchange returns.
    if (ans.error().Message() == "body too large") {
      return Errorf("error while reading response for getting conn info: {}", ans.error());
    }
    return Errorf("error while getting conn info: {}", ans.error());
  }
  if (auto err = json::UnmarshalInto(ans->body, out); err) {
    return Errorf("unable to unmarshal json while getting conn info: {}", err);
  }
  if (auto err = CanonicalizeDomainID(out); err) return Errorf("bad domain id in conn info: {}", err);
  return {};
}

// A missing or closed session counts as success, as there is nobody to tell; rmConn can thus call
// this at any stage. The agent's answer isn't examined: a completed exchange counts as delivered.
Error ConnService::sendMessageToAgent(const ConnPtr& c, const std::string& text) {
  if (!c || !c->connMuxer || c->connMuxer->IsClosed()) return {};
  std::string body = json::Marshal(AgentMsg{text});
  auto st = c->OpenStream();
  if (!st) return Errorf("failed send messgae to agent with error: {}", st.error());
  (void)(*st)->SetDeadline(netconn::Clock::now() + opts_.agent_request_timeout);
  auto ans = util::SimpleExchange(**st, "POST", kAgentMessagePath, kPlaceholderHost, "application/json", body, 64 * 1024);
  (*st)->Close();
  if (!ans) return Errorf("failed send messgae to agent with error: {}", ans.error());
  return {};
}

// Builds the registry record for the first save and for the one after a registry restart, so both
// write the same fields. The domain info is copied, which keeps the record independent of the
// connection.
model::ConnectionInfo ConnService::convertConnToConnInfo(const Conn& c) const {
  model::ConnectionInfo info;
  info.DomainID = c.DomainIDNum();
  info.ConnKey = c.Key;
  info.PublicHost = c.publicHost;
  info.AdditionalPublicHost = c.additionalPublicHost;
  info.ZrpPrefix = c.zrpserverName;
  if (c.domainInfo) info.PrivateURLPrefixes = c.domainInfo->PrivateURLPrefixes;
  info.ZRPInstanceS2SAddress = opts_.cfg.ZRPInstanceS2SAddress;
  info.ZRPInstanceAddress = opts_.cfg.ZRPInstanceAddress;
  info.ZRPInstanceAgentAddress = opts_.cfg.ZRPInstanceAgentAddress;
  if (c.domainInfo) info.DomainInfoMsg = std::make_shared<model::DomainInfoMsg>(*c.domainInfo);
  info.NameZrpServer = c.zrpserverName;
  return info;
}

// The order of steps matters: nothing is stored or pooled before authentication, and the record
// exists before the connection can be found in the pool.
Result<ConnPtr> ConnService::addConn(netconn::ConnPtr conn, const std::string& id, ConnPtr& out) {
  log::Logger log = opts_.log.WithFields({{"xRequestId", id}, {"connId", id}});
  opts_.metrics->CountAcceptedConnection();
  log.Debug("started addConn");
  Context ctx = Context().WithValue("XRequestIDKey", id);

  // Hello: one read of at most 17 bytes within 10 s; its content is only logged.
  {
    Error err;
    if (auto e = conn->SetReadDeadline(netconn::Clock::now() + 10s); e) {
      err = Errorf("failed read hello message deadline: {}", e);
    } else {
      char buf[kHelloSize];
      auto n = conn->Read(buf, sizeof buf);
      if (!n) {
        err = n.error();
      } else if (*n == 0) {
        err = netconn::ErrEOF();
      } else {
        log.WithFields({{"buf", std::string(buf, *n)}, {"n", static_cast<int64_t>(*n)}})
            .Debug("Read from tcp on agent connect");
        if (auto e2 = conn->SetReadDeadline(netconn::kNoDeadline); e2) {
          err = Errorf("failed read hello message deadline: {}", e2);
        }
      }
    }
    LogWithError(log, err, "hello message read");
    if (err) return Fail(err);
  }

  // Both opening reads must be finished before the muxer takes the connection, or it would read
  // their bytes as frames.
  auto protocol = readZrpTunnelProtocol(*conn, log);
  if (!protocol) return Fail(Errorf("failed determining the protocol [{}] version: {}", "", protocol.error()));
  log.Debug("conn muxer protocol: " + *protocol);

  auto mux = connmuxer::GetMuxer(conn, *protocol, true);
  if (!mux) return Fail(Errorf("failed init new conn: {}", Errorf("failed init conn muxer: {}", mux.error())));
  auto c = std::make_shared<Conn>();
  c->ID = id;
  c->Log = log;
  c->createTime = std::chrono::steady_clock::now();
  c->publicHost = opts_.cfg.ZRPPublicHost;
  c->additionalPublicHost = opts_.cfg.ZRPAdditionalPublicHost;
  c->zrpserverName = opts_.cfg.ZRPInstanceName;
  c->agentConn = conn;
  c->connMuxer = *mux;
  c->ctx = ctx;
  // The connection owns the transport, so a strong pointer in the transport's callback would form
  // a cycle and neither would be freed.
  std::weak_ptr<Conn> weak = c;
  // A stream is kept for the next request only where its end can be fenced (yamux's ping, which
  // the agent answers after all it wrote before it): smux has no word its agent answers, so a
  // late second answer of the site could not be told from the next request's, and every request
  // takes a stream of its own, as a session without kept streams does.
  const size_t max_idle = *protocol == connmuxer::kProtocolSmux ? 0 : util::StreamTransport::kDefaultMaxIdle;
  c->Tr = std::make_shared<util::StreamTransport>(
      [weak]() -> Result<netconn::ConnPtr> {
        auto conn = weak.lock();
        if (!conn) return Fail(NewError("connection removed"));
        return conn->OpenStream();
      },
      max_idle);
  // From here on addConnSafe cleans up a failure through rmConn.
  out = c;

  model::DomainInfoMsg info;
  if (auto err = RequestConnInfo(c, info); err) {
    log.WithError(err).Error("unable to get domain info");
    return Fail(err);
  }
  c->Log = log = log.WithField("domainId", info.DomainID);

  auto auth = auth_.CheckAuthentication(id, log, info);
  LogWithError(log, auth ? Error() : auth.error(), "agentAuthChecker.CheckAuthentication completed");
  if (!auth) return Fail(Errorf("connection is not authenticated: {}", auth.error()));

  // Set after the check, so a refused connection has no domain info and no key, and rmConn leaves
  // the pool and the registry alone for it.
  c->domainInfo = std::make_shared<const model::DomainInfoMsg>(std::move(info));
  c->Key = auth->key_prefix + "_" + id;
  c->deviceType = auth->device_type;
  const int64_t domain_id = c->DomainIDNum();
  c->Log = log = opts_.log.WithFields({{"xRequestId", id}, {"connId", id}, {"domainId", domain_id}, {"key", c->Key}});

  // Both counts are taken before this connection's record is saved, so 0 means it is the first of
  // its domain or node. Taken later, they would include the connection itself.
  auto domain_count = opts_.store->DomainConnsCount(ctx, domain_id);
  if (!domain_count) {
    return Fail(Errorf("failed get domain cons counts: {}",
                       Errorf("failed get domain conns count: {}", domain_count.error())));
  }
  auto parts = SplitConnKey(c->Key);
  if (!parts) return Fail(Errorf("failed get domain node node cons counts: {}", parts.error()));
  auto node_count = opts_.store->DomainNodeConnsCount(ctx, domain_id, parts->node);
  if (!node_count) {
    return Fail(Errorf("failed get domain node node cons counts: {}",
                       Errorf("failed get domain node conns count: {}", node_count.error())));
  }

  // Read before the record is written: a registry that starts again after this names another life.
  if (auto life = opts_.store->StoreLife(ctx); life) {
    c->store_life_ = std::move(*life);
  } else {
    log.WithError(life.error()).Warn("the registry's life is not known: a record it loses ends the connection");
  }
  Error saved = opts_.store->SaveConnectionInfo(ctx, convertConnToConnInfo(*c));
  LogWithError(log, saved, "connection stored in connStore");
  if (saved) return Fail(Errorf("unable to save connection info. Err: {}", saved.Message()));

  // Handlers are in place before pooling, so whoever finds the connection in the pool finds them
  // too.
  if (opts_.init_handlers) c->handlers = opts_.init_handlers(c);
  if (Error err = addToPool(c); err) {
    // Registered but never pooled: the record goes again.
    (void)opts_.store->DeleteConnectionInfo(Context(), domain_id, c->Key);
    return Fail(err);
  }

  const std::string greeting = "Agent connected with key " + c->Key;
  // The connection is already pooled here. A failed greeting fails addConn all the same, and
  // rmConn then takes the connection out of the pool and the registry.
  Error greeted = sendMessageToAgent(c, greeting);
  LogWithError(log.WithField("msg", greeting), greeted, "message to agent sent");
  if (!greeted) {
    if (*domain_count == 0) {
      std::weak_ptr<Conn> w = c;
      // The announcement waits for online_delay_, so a connection that drops sooner is not
      // announced. The weak pointer keeps the timer from holding the connection, and the work goes
      // to the pool because publishing may block.
      c->online_timer_ = timers_->AfterFunc(online_delay_.load(), [this, w] {
        if (auto conn = w.lock(); conn && !conn->Closing()) runBlocking([this, conn] { publishDomainWentOnline(conn); });
      });
      opts_.metrics->SetDomainStatusOnline(std::to_string(domain_id), c->domainInfo->DeviceType);
      opts_.metrics->SetDomainLastTimeOffline(std::to_string(domain_id));
    }
    if (*node_count == 0) publishDomainNodeWentOnline(c);
    startHealthCheck(c);
  }
  if (greeted) return Fail(greeted);
  return c;
}

// The shutdown flag is tested under the lock that Shutdown sets it under: a connection is either
// in the map when Shutdown collects them or refused here.
Error ConnService::addToPool(const ConnPtr& c) {
  std::unique_lock lk(cm_lock_);
  if (shut_down_.load()) return NewError("server shutdown");
  conn_map_[c->Key] = c;
  c->added_to_map_ = true;
  opts_.metrics->SetConnsTotal(conn_map_.size());
  opts_.metrics->ConnAdded();
  if (opts_.cfg.ZrpserverConnectedAgentsMetric) opts_.metrics->ConnAddedToDomain(domainIDText(*c));
  return {};
}

// Gives null for an unknown key and for a retired connection, which has moved to gone_away_map_.
ConnPtr ConnService::getConn(const std::string& key) const {
  std::shared_lock lk(cm_lock_);
  auto it = conn_map_.find(key);
  return it == conn_map_.end() ? nullptr : it->second;
}

// Returns shared pointers so that the caller can work without the lock; rmConn takes the lock
// exclusively and would deadlock if called while it was held.
std::vector<ConnPtr> ConnService::getAllConns() const {
  std::shared_lock lk(cm_lock_);
  std::vector<ConnPtr> out;
  out.reserve(conn_map_.size());
  for (const auto& [k, c] : conn_map_) out.push_back(c);
  return out;
}

size_t ConnService::PoolSize() const {
  std::shared_lock lk(cm_lock_);
  return conn_map_.size();
}

// ---- life ----------------------------------------------------------------------------------------

void ConnService::startHealthCheck(const ConnPtr& c) {
  // Marks that an end must be reported: healthEnd does nothing for connections that never came
  // this far.
  c->health_started_.store(true);
  std::weak_ptr<Conn> w = c;
  c->ticker_ = timers_->Every(health_interval_.load(), [this, w] {
    if (auto conn = w.lock(); conn && !conn->Closing()) runBlocking([this, conn] { healthTick(conn); });
  });
  // The session's end, whatever its cause.
  std::weak_ptr<ConnService> weak_self = weak_from_this();
  // The connection owns the muxer, which keeps this callback, so both pointers are weak.
  c->connMuxer->OnClose([weak_self, w] {
    auto conn = w.lock();
    auto self = weak_self.lock();
    if (!conn || !self) return;
    // A shared pointer in the task could make a worker drop the last reference and run the
    // destructor, which shuts down the pool that worker belongs to.
    self->runBlocking([self = self.get(), conn] {
      if (!conn->Closing()) {
        conn->Log.Debug("conn session closed");
        self->rmConn(conn, NewError("yamux session closed"));
      } else {
        conn->Log.Debug("conn closing");
        // Another thread is already removing the connection. Waiting for it means the record is
        // gone when healthEnd counts what is left.
        conn->WaitClosed();
      }
      self->healthEnd(conn);
    });
  });
  // The agent's word that it takes no new streams, or this side's stream ids run out: either way
  // the connection can carry no new request while its session goes on.
  auto retire = [weak_self, w](std::string_view why) {
    // The callbacks keep only a view of why, so the text must outlive them, as the string literals
    // below do.
    return [weak_self, w, why] {
      auto conn = w.lock();
      auto self = weak_self.lock();
      if (!conn || !self) return;
      self->runBlocking([self = self.get(), conn, why] { self->retireConn(conn, why); });
    };
  };
  c->connMuxer->OnPeerGoAway(retire("agent takes no new streams: connection leaves the pool"));
  c->connMuxer->OnStreamsExhausted(retire("no stream id left: connection leaves the pool"));
}

void ConnService::retireConn(const ConnPtr& c, std::string_view why) {
  {
    // Under the lock the removal takes: a connection being removed is not kept here.
    std::unique_lock lk(cm_lock_);
    // The exchange comes last, so the flag is raised only when the connection really retires. If
    // the agent's go-away and exhausted stream ids both arrive, the second call returns here.
    if (shut_down_.load() || c->Closing() || c->gone_away_.exchange(true)) return;
    if (auto it = conn_map_.find(c->Key); it != conn_map_.end() && it->second == c) conn_map_.erase(it);
    gone_away_map_[c->Key] = c;
    opts_.metrics->SetConnsTotal(conn_map_.size());
  }
  c->Log.Debug(why);
  if (c->Tr) c->Tr->CloseIdle();
  // Done after the lock is released, so a slow registry doesn't hold up lookups in the pool.
  Error err = opts_.store->DeleteConnectionInfo(Context(), c->DomainIDNum(), c->Key);
  LogWithError(c->Log, err, "connection that takes no new streams deleted from connStore");
}

// One renewal of the registry record. Success needs nothing more, a missing record leads to
// restoring it or removing the connection, and any other error is logged and left to the next
// tick.
void ConnService::healthTick(const ConnPtr& c) {
  if (c->Closing()) return;
  if (c->gone_away_.load()) {
    // Its record is gone on purpose; the session only finishes what it carries.
    if (c->Tr) c->Tr->CloseIdle();
    // The session's end, which the removal brings, ends the health check.
    if (c->connMuxer->NumStreams() == 0) rmConn(c, Error());
    return;
  }
  Error err = opts_.store->ExtendConnectionInfoTTL(c->ctx, c->Key);
  if (!err) return;
  if (err == ErrConnectionNotInStore()) {
    if (c->gone_away_.load()) return;  // deleted by the go-away while this renewal ran
    if (restoreAfterStoreRestart(c)) return;
    // healthEnd may also be called by the session's close callback; its exchange lets one of the
    // two calls report.
    rmConn(c, err);
    healthEnd(c);
    return;
  }
  c->Log.WithError(err).Error("unable to extend conn ttl");
}

bool ConnService::restoreAfterStoreRestart(const ConnPtr& c) {
  // A record deleted from outside (or expired while renewals failed) ends its connection; one the
  // registry lost because it started again empty is this server's to write again, since the
  // session it names is alive and checked.
  if (c->store_life_.empty()) return false;
  auto life = opts_.store->StoreLife(c->ctx);
  // If the saved life is "A" and the registry still says "A", the record was deleted or expired
  // and the connection ends. If it says "B", the registry started again and the record is written
  // anew. An unreadable or empty life counts as no proof of a restart.
  if (!life || life->empty() || *life == c->store_life_) return false;
  Error saved = opts_.store->SaveConnectionInfo(c->ctx, convertConnToConnInfo(*c));
  if (saved == ErrAlreadyOnline()) return false;  // another connection holds the key now
  if (saved) {
    // The registry cannot take it now: the next tick tries again.
    c->Log.WithError(saved).Error("unable to write the connection's record again after the registry started again");
    return true;
  }
  // Updated only after a successful save. After a failed one the old value stays, so the next tick
  // still sees a restart and tries again.
  c->store_life_ = std::move(*life);
  c->Log.Warn("the registry started again without the connection's record: written again");
  return true;
}

void ConnService::healthEnd(const ConnPtr& c) {
  if (!c->health_started_.load() || c->health_ended_.exchange(true)) return;
  publishDomainNodeWentOfflineIfNeed(c);
  updateDomainStatusMetricsIfNeed(c);
  c->ticker_.Stop();
}

void ConnService::publishDomainWentOnline(const ConnPtr& c) {
  // Tested again because the connection may have begun closing while this task waited in the pool.
  if (c->Closing()) return;
  c->Log.Debug("publishDomainWentOnline is sending push notification");
  Error err = opts_.queue->PublishDomainWentOnline(c->ctx, *c->domainInfo);
  LogWithError(c->Log, err, "domainWentOnline published");
}

void ConnService::publishDomainNodeWentOnline(const ConnPtr& c) {
  c->Log.WithField("nodeName", c->NodeName()).Debug("publishDomainNodeWentOnline is sending push notification");
  Error err = opts_.queue->PublishDomainNodeWentOnline(c->ctx, *c->domainInfo);
  LogWithError(c->Log, err, "domainNodeWentOnline published");
}

void ConnService::publishDomainNodeWentOfflineIfNeed(const ConnPtr& c) {
  // A key that can't be split becomes a failed count, so both failures take the one logging path
  // below.
  auto parts = SplitConnKey(c->Key);
  Result<int64_t> count = parts ? opts_.store->DomainNodeConnsCount(c->ctx, c->DomainIDNum(), parts->node)
                                : Result<int64_t>(Fail(parts.error()));
  if (!count) {
    c->Log.WithError(count.error()).Error("failed get domain node conns count");
    return;
  }
  // Another connection of the node is still registered, so the node is not offline.
  if (*count > 0) return;
  c->Log.WithField("nodeName", c->NodeName()).Debug("publishDomainNodeWentOffline is sending push notification");
  Error err = opts_.queue->PublishDomainNodeWentOffline(c->ctx, *c->domainInfo);
  LogWithError(c->Log, err, "domainNodeWentOffline published");
}

void ConnService::updateDomainStatusMetricsIfNeed(const ConnPtr& c) {
  auto count = opts_.store->DomainConnsCount(c->ctx, c->DomainIDNum());
  if (!count) {
    c->Log.WithError(count.error()).Error("failed get domain conns count");
    return;
  }
  // The count comes from the registry, so connections held by other instances keep the domain
  // online.
  if (*count != 0) return;
  const std::string id = std::to_string(c->DomainIDNum());
  opts_.metrics->SetDomainStatusOffline(id, c->domainInfo ? c->domainInfo->DeviceType : std::string());
  opts_.metrics->SetDomainLastTimeOnline(id);
}

void ConnService::rmConn(const ConnPtr& c, const Error& reason) {
  opts_.metrics->CountRemovedConnection();
  // The first caller does the teardown; later ones return at once without waiting for it. Whoever
  // needs it finished uses WaitClosed.
  if (!c || c->closing_.exchange(true)) return;
  c->online_timer_.Stop();
  if (opts_.cfg.ZrpserverConnectedAgentsMetric && c->domainInfo) {
    opts_.metrics->ConnRemovedFromDomain(c->domainInfo->DomainID);
  }
  // The reason is sent while the session is still open, since it needs a stream. healthTick passes
  // an empty error for a retired connection that has finished, and then nothing is sent.
  if (reason) {
    if (auto err = sendMessageToAgent(c, reason.Message()); err) c->Log.WithError(err).Error("sendMessageToAgent failed");
  }
  if (c->Tr) c->Tr->CloseIdle();
  if (c->connMuxer) (void)c->connMuxer->Close();
  if (c->agentConn) {
    // The session closes it first; only another failure is worth a line.
    if (auto err = c->agentConn->Close(); err && err != netconn::ErrClosed()) c->Log.WithError(err).Error("Error on conn close");
  }
  bool pooled = false;
  // An empty key means the connection failed before authentication and was never in a map.
  if (!c->Key.empty()) {
    std::unique_lock lk(cm_lock_);
    if (c->added_to_map_) {
      // The pointer is compared as well as the key, so a newer connection under the same key keeps
      // its entry.
      if (auto it = conn_map_.find(c->Key); it != conn_map_.end() && it->second == c) conn_map_.erase(it);
      if (auto it = gone_away_map_.find(c->Key); it != gone_away_map_.end() && it->second == c) gone_away_map_.erase(it);
      pooled = true;
      opts_.metrics->SetConnsTotal(conn_map_.size());
      opts_.metrics->ConnRemoved(std::chrono::steady_clock::now() - c->createTime);
    }
  }
  // The registry call runs outside the lock. For a connection that was never pooled, addConn
  // deletes the record itself.
  if (pooled) (void)opts_.store->DeleteConnectionInfo(Context(), c->DomainIDNum(), c->Key);
  if (c->handlers.close) c->handlers.close();
  c->Log.WithField("rmErr", reason ? reason.Message() : std::string()).Debug("Removed connection from pool");
  // Comes last: a thread in WaitClosed must find the pool entry and the record gone.
  c->closed_.Fire();
}

// Once the flag is set under the lock, addToPool and retireConn refuse to act, so nothing joins or
// changes maps between the two snapshots below. The removals run without the lock because rmConn
// takes it.
void ConnService::Shutdown() {
  {
    std::unique_lock lk(cm_lock_);
    shut_down_.store(true);
  }
  std::vector<ConnPtr> all = getAllConns();
  {
    std::shared_lock lk(cm_lock_);
    for (const auto& [k, c] : gone_away_map_) all.push_back(c);
  }
  for (const auto& c : all) rmConn(c, NewError("server shutdown"));
}

// ---- update commands -----------------------------------------------------------------------------

void ConnService::sendConnInfoUpdateCommand(const std::string& key, const std::string& domain_id, ConnInfoUpdate cmd) {
  {
    std::lock_guard lk(upd_mu_);
    if (upd_q_.size() < kUpdateQueueCap) {
      upd_q_.push_back({key, domain_id, cmd});
      upd_cv_.notify_one();
      return;
    }
  }
  opts_.log.WithFields({{"connKey", key}, {"cmdType", static_cast<int64_t>(cmd)}})
      .Warn("can`t send conn info update command");
}

// Blocks until ctx ends, so it needs a thread of its own, and it always returns an error naming
// the context's end. A failed command is logged and the loop goes on.
Error ConnService::RunConnInfoUpdateHandler(const Context& ctx) {
  opts_.log.Debug("zrp server conn update handler started");
  if (!opts_.cfg.ConnCheckEnable) opts_.log.Debug("zrp server conn err checker not enabled");
  // Notifying under the mutex closes the gap between the waiter's test and its sleep, where the
  // wake-up would be lost.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lk(upd_mu_);
    upd_cv_.notify_all();
  });
  for (;;) {
    UpdateCmd cmd;
    {
      std::unique_lock lk(upd_mu_);
      upd_cv_.wait(lk, [&] { return !upd_q_.empty() || ctx.Done(); });
      // The context is tested before the queue, so commands still waiting at the end are left
      // unhandled.
      if (ctx.Done()) return Errorf("finish by context: {}", ctx.Err());
      cmd = std::move(upd_q_.front());
      upd_q_.pop_front();
    }
    // The mutex is released by now, so senders can queue commands while the registry call runs.
    if (auto err = handleConnInfoCommand(cmd.key, cmd.domain_id, cmd.cmd); err) {
      opts_.log.WithField("connKey", cmd.key).WithError(err).Error("failed change conn info");
    }
  }
}

Error ConnService::handleConnInfoCommand(const std::string& key, const std::string& domain_id, ConnInfoUpdate cmd) {
  switch (cmd) {
    case ConnInfoUpdate::HeavyStarted: return opts_.store->IncConnHighLoadedRequestsCounter(Context(), key);
    case ConnInfoUpdate::HeavyEnded: return opts_.store->DecConnHighLoadedRequestsCounter(Context(), key);
    case ConnInfoUpdate::HTTPError: {
      if (!opts_.cfg.ConnCheckEnable) return {};
      // Repeated errors on the same connection are counted but not written again. For one domain,
      // errors on k1, k1, k2, k1 mark k1, count a repeat, mark k2 and mark k1 again. The map has
      // no lock, so commands must be handled one at a time.
      if (auto it = last_domain_conn_proxy_err_.find(domain_id); it != last_domain_conn_proxy_err_.end() &&
                                                                 it->second == key) {
        opts_.metrics->CountConnProxyHTTPErrorReply(key);
        return {};
      }
      opts_.metrics->CountConnProxyHTTPError(key);
      if (auto err = opts_.store->MarkConnInfoAsError(Context(), key); err) {
        return Errorf("failed update conn http error field: {}", err);
      }
      // Remembered only after the mark succeeded, so after a failed one the next error tries
      // again.
      last_domain_conn_proxy_err_[domain_id] = key;
      return {};
    }
  }
  return Errorf("unknown update conn info command: {}", static_cast<int>(cmd));
}

// Sets the online status of domains that the registry lists with at least one connection, since
// metrics held in memory are empty after a start. The device type of the first connection stands
// for the whole domain.
Error ConnService::RestoreDomainStatusMetricsFromConnStore(const Context& ctx) {
  auto all = opts_.store->GetAllConnectionInfos(ctx);
  if (!all) return Errorf("failed get connection infos for metrics restore: {}", all.error());
  int64_t restored = 0;
  for (const auto& d : *all) {
    if (d.Connections.empty()) continue;
    const auto& first = d.Connections.front();
    opts_.metrics->SetDomainStatusOnline(std::to_string(d.ID), first.DomainInfoMsg ? first.DomainInfoMsg->DeviceType : "");
    ++restored;
  }
  if (restored > 0) opts_.log.WithField("restoredDomainsCount", restored).Info("restored domain status metrics from Redis");
  return {};
}

}  // namespace zc::zrp::server

ZC_JSON_INSTANTIATE(zc::zrp::server::AgentMsg);
