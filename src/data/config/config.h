// zarnexdata's settings: one record filled once at start from built-in defaults and the process
// environment (after an optional KEY=VALUE file named by -env-file has been loaded into it).
//
// Every key is looked up under its full name only. A key that is present is parsed even when it
// is empty (an empty number, flag or duration is an error); an absent key keeps its default. The
// database URLs may be stored encrypted (hex of a 16-byte IV followed by the AES-CFB ciphertext)
// and are decrypted when ZARNEXDATA_ENCRYPT_KEY_HEX is set. The sections that hold secrets have a
// JSON form of their own that writes every secret as "***"; the whole record is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/envtable.h"
#include "common/env.h"
#include "common/error.h"
#include "common/version/version.h"

namespace zc::data::config {

using Duration = std::chrono::nanoseconds;

// The pool limits of one database handle (metadata database or events store).
struct PoolConfig {
  int64_t MaxOpenConns = 25;
  int64_t MaxIdleConns = 10;
  Duration ConnMaxIdleTime = std::chrono::minutes(5);
  Duration ConnMaxLifetime = std::chrono::minutes(15);
  friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};

struct BuildDetails {
  bool ShowAboutDetails = true;
  bool ShowSwaggerApi = false;
};

struct Runtime {
  std::string HostName;
  std::string ZarnexDataAppMode;
  std::string OemVendor;
  // The port of the profiling listener, which binds the loopback interface only (0: a free port).
  int64_t ProfilerPort = 8999;
  // The dictionary service's port (0: a free port, named in its start line).
  int64_t DictionaryPort = 8706;
  // The supplier's port (0: a free port).
  int64_t SupplierPort = 8780;
  // The query service's port (0: a free port).
  int64_t QueryPort = 8789;
  // The analytics back end's port (0: a free port).
  int64_t BackendPort = 8701;
  // The report scheduler's port (0: a free port).
  int64_t SchedulerPort = 8790;
  // Who may call the services' internal (/secured) routes: a request whose X-Service-Token
  // header holds this token (empty: no token admits), or one that comes straight (not relayed by
  // a proxy) from an address of these networks.
  std::string InternalAPIToken;
  std::vector<std::string> InternalAPIAllowedCIDRs;
};

struct Logging {
  std::string Level;
  std::string Dir;
};

struct Postgres {
  std::string DSN;
  int64_t Version = 0;
  std::string EncryptKeyHex;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  Duration ConnMaxIdleTime{};
  Duration ConnMaxLifetime{};
  // How long a request to one of the services waits on a database at each step (a pooled
  // connection, a new one, the server's next bytes of an answer) before it fails
  // (pg::WithAnswerBound); 0: as long as it takes. The program's own work (migrations, the
  // writer, the scheduler's runs) is not bound by it.
  Duration RequestTimeout{};

  PoolConfig ToPoolConfig() const;
  // Secrets (DSN, EncryptKeyHex) written as "***". Error: "marshal postgres config: %w".
  Result<std::string> MarshalJSON() const;
};

struct EventStorage {
  std::string ClickHouseDSN;
  std::string ClickHouseMode;
  std::string PostgresDSN;
  std::string TimescaleDSN;
  std::string Type;
  int64_t RecordTTLDays = 0;
  int64_t BatchSize = 0;
  int64_t BatchTimeoutSec = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  Duration ConnMaxIdleTime{};
  Duration ConnMaxLifetime{};

  PoolConfig ToPoolConfig() const;
  // The path of a "clickhouse" URL without its leading "/", else "default".
  std::string GetClickhouseDBFromURL() const;
  // Secrets (the three URLs) written as "***". Error: "marshal event storage config: %w".
  Result<std::string> MarshalJSON() const;
};

struct Queue {
  std::string NatsClusterID;
  std::string NatsURL;
  std::vector<std::string> JetStreamURLs;
  bool TLSEnable = false;
  bool TLSSkipVerify = false;
  std::string SpoolDir;  // the process's folder of kept messages; empty: kept in memory alone
};

struct Delivery {
  int64_t ExporterRequestTimeoutSec = 0;
  std::string UploaderSignSecret;
  std::optional<Duration> UploaderFileExpiration;
  std::string UnsubscribeSignSecret;
  // The Redis server ("redis://..." or "host:port") through which several scheduler processes on
  // one database run each firing of a task once; empty: every process runs every firing.
  std::string SchedulerRedisURL;

  // Error: "marshal delivery config: %w".
  Result<std::string> MarshalJSON() const;
};

struct SupplierRecovery {
  int64_t EventsLimit = 0;
  int64_t EventsTimeLimit = 0;
};

struct QueryOptions {
  int64_t ReportsEventsLimit = 0;
  bool ResultTimezoneEnabled = false;
  // The longest one statement of the query service may run on the events store (PostgreSQL and
  // TimescaleDB); 0: no bound.
  Duration StatementTimeout{};
  // The rows of results the query service holds at once across all requests; 0: no bound.
  int64_t ResultRowsBudget = 0;
  // The bytes of result rows the query service holds at once across all requests, and in one
  // answer (its rows as they are held in memory, counted as they are read); 0: no bound.
  int64_t ResultBytesBudget = 0;
  int64_t AnswerBytesBound = 0;
};

struct Services {
  std::string BackendURL;
  std::string SchedulerURL;
  std::string ExporterURL;
  std::string DictionaryURL;
  std::string QueryURL;
};

struct IntegrationEndpoints {
  std::string RerozURL;
  std::string ConfigSyncAddress;
  std::string ZarnexNetPublicURL;
  std::string VmsManagerURL;
  std::string UploaderURL;
};

struct AnalyzerSettings {
  double MinimumPaymentTotal = 0;
  int64_t ItemSkipTimeoutSeconds = 0;
  int64_t CashRecountTimeoutSeconds = 0;
  int64_t NoReceiptTimeoutSeconds = 0;
  int64_t MaxAnnulledItems = 0;
};

struct Operational {
  int64_t GracefulShutdownTimeoutSec = 0;
  bool LocalMode = false;
  bool NoAuthAllowed = false;
  Duration CacheExpiration{};
  int64_t IndexerWorkersCount = 0;
};

struct ClientTypes {
  std::string RerozClientType;
  std::string DictionaryClientType;
  std::string VmsManagerClientType;
  std::string ConfigSyncClientType;
};

struct ZrpServer {
  std::string Address;
  std::string PublicAddress;
  std::string ClientType;
};

struct ZarnexNext {
  std::string Address;
  std::string User;
  std::string Password;
  // Error: "marshal ZarnexNext: %w".
  Result<std::string> MarshalJSON() const;
};

struct NativeBL {
  std::string Address;
  std::string User;
  std::string Password;
  int64_t ConnectTimeoutSec = 0;
  // Error: "marshal NativeBL: %w".
  Result<std::string> MarshalJSON() const;
};

struct EventsFieldsStorage {
  int64_t BatchTimeoutSec = 0;
  int64_t BatchSize = 0;
};

struct Config {
  BuildDetails Build;
  Runtime Run;
  Logging Log;
  zc::data::config::Postgres Postgres;
  zc::data::config::EventStorage EventStorage;
  zc::data::config::Queue Queue;
  zc::data::config::Delivery Delivery;
  zc::data::config::SupplierRecovery SupplierRecovery;
  zc::data::config::QueryOptions QueryOptions;
  zc::data::config::Services Services;
  zc::data::config::IntegrationEndpoints IntegrationEndpoints;
  zc::data::config::AnalyzerSettings AnalyzerSettings;
  zc::data::config::Operational Operational;
  zc::data::config::ClientTypes ClientTypes;
  zc::data::config::ZrpServer ZrpServer;
  zc::data::config::ZarnexNext ZarnexNext;
  zc::data::config::NativeBL NativeBL;
  zc::data::config::EventsFieldsStorage EventsFieldsStorage;
  zc::version::VersionInfo VersionInfo;
};

// The command-line option that names the environment file.
inline constexpr zc::FileFlag kEnvFileFlag{"zarnexdata", "env-file", "Path to file with env values"};

// Parses the command line (program name excluded) for -env-file and loads the named file into
// the environment. A parse error writes the usage to diag and is returned (main ends with
// status 2). Errors: "open env file %q: %w", "scan env file %q: %w".
Error SetEnvFromFile(const std::vector<std::string>& args, std::ostream& diag);
// Loads one environment file (the second half of SetEnvFromFile).
Error LoadEnvFile(const std::string& path);

// Defaults, then the environment (lookup: the process environment when empty), then decryption
// of the database URLs, then the production rule.
// Errors: "load config from env: %w", "decrypt database URLs: %w", the production rule's.
Result<Config> LoadConfig(const zc::config::Lookup& lookup = {});

// The names among `names` that begin with "ZARNEXDATA_" and that no setting is read under (a
// misspelt key leaves its setting at its default), in the order given.
std::vector<std::string> UnknownSettings(const std::vector<std::string>& names);

// Decrypts the non-empty URLs in place in the order given (numbered from 1); nothing happens with
// an empty key. Error: "decrypt database URL %d (***): %w".
Error DecryptDatabaseURLs(std::string_view key_hex, const std::vector<std::string*>& urls);

// With the mode "prod" (any case) the variable ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET must hold
// something other than white space. Error: "ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET is required in
// production mode".
Error ValidateProductionUnsubscribeSignSecret(std::string_view app_mode, const zc::config::Lookup& lookup = {});

// The version routes' answer: {"branch","build","planKey"?,"revision"?}; the short form leaves
// out planKey and revision.
std::string BuildInfoJSON(const zc::version::VersionInfo& v, bool full);

}  // namespace zc::data::config
