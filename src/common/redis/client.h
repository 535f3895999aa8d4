// The Redis client: a pool of connections to one server, or to the master that a set of
// Sentinels names (with fail-over), in the clear or over TLS. hiredis parses the replies; the
// bytes come from a plain socket or an OpenSSL stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace zc::redis {

struct SentinelParams {
  std::vector<std::string> Addrs;  // "host:port" of the Sentinels
  std::string MasterName;
  std::string SentinelUsername;
  std::string SentinelPassword;
  std::string RedisUsername;
  std::string RedisPassword;
};

struct InitParams {
  std::string Addr;      // "redis://...", "rediss://..." or "host:port"
  std::string Password;  // replaces the URL's password when set (single server only)
  int PoolSize = 5;
  bool TLSEnabled = false;
  bool TLSSkipVerify = false;
  std::optional<SentinelParams> Sentinel;

  bool IsSingeRedis() const { return !Sentinel || Sentinel->Addrs.empty(); }
};

// Settings of one server connection, as a URL or plain address gives them.
struct ServerOptions {
  std::string host;
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
  bool tls = false;
  bool tls_skip_verify = false;
  int pool_size = 10;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  int max_retries = 3;
};

// Parses "redis://[user[:password]@]host[:port][/db][?option=value&...]" (or "rediss://"); the user
// and password end at the last "@".
// Options: db, pool_size, dial_timeout, read_timeout, write_timeout (Go durations such as "3s" or
// plain seconds), max_retries, skip_verify.
Result<ServerOptions> ParseURL(std::string_view url);

// One reply of the protocol (RESP2).
struct Reply {
  enum class Type { Nil, Status, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status and String
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::Nil; }
};

// An error reply of the server ("WRONGTYPE ...", "READONLY ...", "NOSCRIPT ..."); its text is the
// server's message. A refusal of a server not ready for the command ("LOADING ...", "MASTERDOWN
// ...", "READONLY ...") or taking no writes for now ("OOM ...", "NOREPLICAS ...", "MISCONF ...")
// carries zc::ErrUnavailable(): the command was not run.
class ServerError : public ErrorImpl {
 public:
  explicit ServerError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Causes() const override;

 private:
  std::string msg_;
};

// A Lua script sent by its SHA1 digest, loaded on first use. One that leaves the data as it
// found it (kChangesNothing: a read made through writes that undo themselves, so that a server
// taking no writes refuses it) is, like a read, a call that changed nothing when it goes
// unanswered: its failure then carries zc::ErrUnavailable(). So is one whose only lasting write
// is a mark that ends with its own lifetime (kLeavesOnlyExpiringMarks): left unanswered, whatever
// it may have done undoes itself, and its caller may take it as not run.
class Script {
 public:
  enum class Effect { kWrites, kChangesNothing, kLeavesOnlyExpiringMarks };
  explicit Script(std::string source, Effect effect = Effect::kWrites);
  const std::string& Source() const { return source_; }
  const std::string& Sha1() const { return sha1_; }
  // Whether a call left unanswered may be taken as not run.
  bool UnansweredIsNotRun() const { return effect_ != Effect::kWrites; }

 private:
  std::string source_;
  std::string sha1_;
  Effect effect_;
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends one command and returns its reply. An error reply gives a ServerError; a nil reply is a
  // Reply of type Nil. Connection failures are retried on a fresh connection.
  virtual Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args) = 0;

  // Sends the commands back to back on one connection and returns one reply per command (error
  // replies stay in place as errors).
  virtual Result<std::vector<Result<Reply>>> Pipeline(const Context& ctx,
                                                      const std::vector<std::vector<std::string>>& cmds) = 0;

  // EVALSHA, falling back to EVAL when the server does not know the script.
  Result<Reply> Eval(const Context& ctx, const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);

  // "single" or "sentinel".
  virtual std::string_view Kind() const = 0;
  // "host:port" of the server that commands go to now (for Sentinel: the current master).
  virtual std::string CurrentAddr() const = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// Makes the client and checks it with PING within ctx.
Result<ClientPtr> InitRedisClient(const Context& ctx, const InitParams& params);

// The client without the PING (Sentinel: never fails; single server: fails on a bad address).
Result<ClientPtr> NewClient(const InitParams& params);

// Joins parts with ":".
std::string MakeRedisKeyFromParts(const std::vector<std::string>& parts);

}  // namespace zc::redis
