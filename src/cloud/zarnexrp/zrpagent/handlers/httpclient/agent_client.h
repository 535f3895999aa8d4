// The back end's client of a site agent's cloud-client API. Each call goes over plain HTTP to the
// internal address of the tunnel server that holds the given connection, under /api/v1/cc, with
// the connection key in X-RerozClient-ConnKey; the tunnel server forwards it to the agent. Calls
// end after 20 minutes at most (the sender's own limit is 30), are never retried and never
// follow redirects; a status other than the operation's success status fails with the shared
// status error (httpclient::ErrHTTP...) and the answer's body in the text.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cloud/model/agent.h"
#include "cloud/model/connection.h"
#include "cloud/model/rolesync.h"
#include "cloud/model/site.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::httpclient {
class Client;
class Transport;
}

namespace zc::zrpagent::boilerplate {
class Client;
}

namespace zc::zrpagent::httpclient {

// One piece of a backup archive, and whether more pieces follow.
struct BackupPiece {
  std::string Bytes;
  bool More = false;
};

class Client {
 public:
  // The most bytes of a list answer (the domain's or a node's cameras, the groups, the nodes)
  // read: a longer answer fails its call ("response body over <n> bytes") before it takes more
  // memory than the lists it may hold need. An answer that carries no list is read up to
  // kMaxAnswerBytes, and a backup download not past the length asked for.
  static constexpr size_t kMaxListBytes = size_t{256} << 20;
  // The most bytes of the answer to a call that carries no list (a change told, a camera or a
  // backup made), which is a small record at most.
  static constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

  // A client with its own sender (30 minutes per request, redirects answered as they are),
  // traced as "backend" when tracing is on, over the given transport (null: the process's own).
  // Every call carries service_token as X-Service-Token when it is set: a tunnel server on another
  // host admits its internal routes by it alone.
  explicit Client(bool tracing, size_t max_list_bytes = kMaxListBytes,
                  std::shared_ptr<zc::httpclient::Transport> transport = nullptr, std::string service_token = {});
  ~Client();

  Error ApplyDomainSecurityConfig(const Context& ctx, const model::ConnectionInfo& conn, const model::Sync& sync) const;
  Error EditDomain(const Context& ctx, const model::ConnectionInfo& conn, const std::string& domain_name) const;
  Result<model::NodeBackupInfo> MakeBackup(const Context& ctx, const model::ConnectionInfo& conn) const;
  // The archive goes as the request body ("application/octet-stream").
  Error RestoreBackup(const Context& ctx, const model::ConnectionInfo& conn, const std::string& restore_type,
                      const model::NodeBackupInfo& info, std::string archive) const;
  Result<BackupPiece> PartialDownloadBackup(const Context& ctx, const model::ConnectionInfo& conn, int64_t start,
                                            int64_t length) const;
  Error SyncFaces(const Context& ctx, const model::ConnectionInfo& conn) const;
  Error SyncLPR(const Context& ctx, const model::ConnectionInfo& conn) const;
  Error ChangeDataLoaderState(const Context& ctx, const model::ConnectionInfo& conn, bool enabled) const;
  Error UnbindVMS(const Context& ctx, const model::ConnectionInfo& conn) const;
  Result<std::vector<model::VMSDomainNode>> GetDomainNodes(const Context& ctx, const model::ConnectionInfo& conn) const;
  // The new camera's identifier.
  Result<std::string> CreateDeviceCamera(const Context& ctx, const model::ConnectionInfo& conn,
                                         const model::DeviceTunnel& device) const;
  Error ChangeDeviceCameraParams(const Context& ctx, const model::ConnectionInfo& conn,
                                 const model::ChangeDeviceCameraParams& params) const;
  Error DeleteDeviceCamera(const Context& ctx, const model::ConnectionInfo& conn, const std::string& uid) const;
  Result<model::RemoteCameras> GetDomainCameras(const Context& ctx, const model::ConnectionInfo& conn) const;
  Result<model::RemoteCameras> GetLocalNodeCameras(const Context& ctx, const model::ConnectionInfo& conn) const;
  Result<model::RemoteGroups> GetDomainGroups(const Context& ctx, const model::ConnectionInfo& conn) const;
  // Asks the agent, through the connection, to open one more tunnel connection:
  // POST http://<tunnel server>/<its name>/<connection key>/new-conn (20 s limit).
  Error CreateNewConn(const Context& ctx, const model::ConnectionInfo& conn) const;

  // The number of generated clients held (one per tunnel server address talked to).
  size_t ClientCount() const;

 private:
  Result<std::shared_ptr<const boilerplate::Client>> getRerozClient(const std::string& addr) const;
  // The bound of an answer that carries no list: kMaxAnswerBytes, or the lists' bound when lower.
  size_t smallAnswerBytes() const { return max_list_bytes_ < kMaxAnswerBytes ? max_list_bytes_ : kMaxAnswerBytes; }

  mutable std::shared_mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const boilerplate::Client>> clients_;
  std::shared_ptr<const zc::httpclient::Client> http_;
  size_t max_list_bytes_;
  std::string service_token_;
};

// "site unavailable": a cause beside an agent call's own error (whose text it leaves as it is)
// when the connected site could not take the call now: the tunnel or the site answered 502, 503
// or 504, or the exchange with the tunnel server broke off without an answer.
const Error& ErrSiteUnavailable();

// The agent's vmsUid up to "/SourceEndpoint" (whole when it has none).
std::string CameraVMSUid(std::string_view vms_uid);

}  // namespace zc::zrpagent::httpclient
