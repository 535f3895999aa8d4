/*
 * Turns environment variables into one checked Config and writes parts of it as JSON with the
 * secrets masked. Each group of settings has a table from variable to field, many rows with a
 * default; kConfig joins the tables for both LoadConfig, which reads through it, and
 * UnknownSettings, which takes the known names from it. LoadConfig works in a fixed order: read,
 * range checks, decryption of the database URLs in place, then checks of the secrets. The first
 * failure ends it and no Config is returned. Loading an env file is a separate step, through
 * SetEnvFromFile.
 */
#include "data/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/env.h"
#include "common/log.h"
#include "common/strings.h"

namespace zc::config {

// An optional duration is absent unless its key is set.
template <>
struct ValueTraits<std::optional<std::chrono::nanoseconds>> {
  static constexpr std::string_view Name = "*time.Duration";
  // Text that is no duration is an error, never an absent value, so a mistyped setting cannot pass
  // for an unset one.
  static Result<std::optional<std::chrono::nanoseconds>> Parse(std::string_view s) {
    auto d = strconv::ParseDuration(s);
    if (!d) return Fail(d.error());
    return std::optional<std::chrono::nanoseconds>(*d);
  }
};

}  // namespace zc::config

namespace zc::data::config {
namespace {

using zc::config::EnvTable;

// A row gives the variable, the field and, where there is a third element, the default as text in
// the form the variable itself would take.
const EnvTable<BuildDetails> kBuildDetails = {
    {"ZARNEXDATA_SHOW_ABOUT_DETAILS", ZC_ENV_FIELD(BuildDetails, ShowAboutDetails), "true"},
    {"ZARNEXDATA_SHOW_SWAGGER_API", ZC_ENV_FIELD(BuildDetails, ShowSwaggerApi), "false"},
};

// The ports are range-checked by a list written out by hand in LoadConfig; a port added here needs
// an entry there too. The app mode decides whether the unsubscribe secret is required, and the
// default "stage" does not ask for it.
const EnvTable<Runtime> kRuntime = {
    {"HOSTNAME", ZC_ENV_FIELD(Runtime, HostName), "localhost"},
    {"ZARNEXDATA_APP_MODE", ZC_ENV_FIELD(Runtime, ZarnexDataAppMode), "stage"},
    {"ZARNEXDATA_OEM_VENDOR", ZC_ENV_FIELD(Runtime, OemVendor), "default"},
    {"ZARNEXDATA_PROFILER_PORT", ZC_ENV_FIELD(Runtime, ProfilerPort), "8999"},
    {"ZARNEXDATA_DICTIONARY_PORT", ZC_ENV_FIELD(Runtime, DictionaryPort), "8706"},
    {"ZARNEXDATA_SUPPLIER_PORT", ZC_ENV_FIELD(Runtime, SupplierPort), "8780"},
    {"ZARNEXDATA_QUERY_PORT", ZC_ENV_FIELD(Runtime, QueryPort), "8789"},
    {"ZARNEXDATA_BACKEND_PORT", ZC_ENV_FIELD(Runtime, BackendPort), "8701"},
    {"ZARNEXDATA_SCHEDULER_PORT", ZC_ENV_FIELD(Runtime, SchedulerPort), "8790"},
    {"ZARNEXDATA_INTERNAL_API_TOKEN", ZC_ENV_FIELD(Runtime, InternalAPIToken)},
    {"ZARNEXDATA_INTERNAL_API_ALLOWED_CIDRS", ZC_ENV_FIELD(Runtime, InternalAPIAllowedCIDRs), "127.0.0.0/8,::1/128"},
};

const EnvTable<Logging> kLogging = {
    {"ZARNEXDATA_LOG_LEVEL", ZC_ENV_FIELD(Logging, Level)},
    {"ZARNEXDATA_LOG_DIR", ZC_ENV_FIELD(Logging, Dir)},
};

// The DSN is plain text while EncryptKeyHex is empty and hex ciphertext once it is set. The same
// key then applies to the three database URLs in kEventStorage, so they have to be switched over
// together.
const EnvTable<Postgres> kPostgres = {
    {"ZARNEXDATA_POSTGRES_URL", ZC_ENV_FIELD(Postgres, DSN)},
    {"ZARNEXDATA_POSTGRES_VERSION", ZC_ENV_FIELD(Postgres, Version), "0"},
    {"ZARNEXDATA_ENCRYPT_KEY_HEX", ZC_ENV_FIELD(Postgres, EncryptKeyHex)},
    {"ZARNEXDATA_POSTGRES_MAX_OPEN_CONNS", ZC_ENV_FIELD(Postgres, MaxOpenConns), "25"},
    {"ZARNEXDATA_POSTGRES_MAX_IDLE_CONNS", ZC_ENV_FIELD(Postgres, MaxIdleConns), "10"},
    {"ZARNEXDATA_POSTGRES_CONN_MAX_IDLE_TIME", ZC_ENV_FIELD(Postgres, ConnMaxIdleTime), "5m"},
    {"ZARNEXDATA_POSTGRES_CONN_MAX_LIFETIME", ZC_ENV_FIELD(Postgres, ConnMaxLifetime), "15m"},
    {"ZARNEXDATA_POSTGRES_REQUEST_TIMEOUT", ZC_ENV_FIELD(Postgres, RequestTimeout), "30s"},
};

// The pool limits are separate from those in kPostgres though the defaults agree; changing one set
// leaves the other as it was.
const EnvTable<EventStorage> kEventStorage = {
    {"ZARNEXDATA_CLICKHOUSE_URL", ZC_ENV_FIELD(EventStorage, ClickHouseDSN)},
    {"ZARNEXDATA_CLICKHOUSE_MODE", ZC_ENV_FIELD(EventStorage, ClickHouseMode)},
    {"ZARNEXDATA_POSTGRES_STORAGE_URL", ZC_ENV_FIELD(EventStorage, PostgresDSN)},
    {"ZARNEXDATA_TIMESCALE_URL", ZC_ENV_FIELD(EventStorage, TimescaleDSN)},
    {"ZARNEXDATA_EVENTS_STORAGE_TYPE", ZC_ENV_FIELD(EventStorage, Type), "clickhouse"},
    {"ZARNEXDATA_EVENTS_RECORD_TTL_DAYS", ZC_ENV_FIELD(EventStorage, RecordTTLDays), "0"},
    // Batches of up to 1000 messages, each one transaction, and no message waits longer than a
    // second for the rest of its batch (see docs/performance-history.md for other settings' figures).
    {"ZARNEXDATA_EVENTS_STORAGE_BATCH_SIZE", ZC_ENV_FIELD(EventStorage, BatchSize), "1000"},
    {"ZARNEXDATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC", ZC_ENV_FIELD(EventStorage, BatchTimeoutSec), "1"},
    {"ZARNEXDATA_EVENTS_STORAGE_MAX_OPEN_CONNS", ZC_ENV_FIELD(EventStorage, MaxOpenConns), "25"},
    {"ZARNEXDATA_EVENTS_STORAGE_MAX_IDLE_CONNS", ZC_ENV_FIELD(EventStorage, MaxIdleConns), "10"},
    {"ZARNEXDATA_EVENTS_STORAGE_CONN_MAX_IDLE_TIME", ZC_ENV_FIELD(EventStorage, ConnMaxIdleTime), "5m"},
    {"ZARNEXDATA_EVENTS_STORAGE_CONN_MAX_LIFETIME", ZC_ENV_FIELD(EventStorage, ConnMaxLifetime), "15m"},
};

const EnvTable<Queue> kQueue = {
    {"ZARNEXDATA_NATS_CLUSTER_ID", ZC_ENV_FIELD(Queue, NatsClusterID)},
    {"ZARNEXDATA_NATS_URL", ZC_ENV_FIELD(Queue, NatsURL)},
    {"ZARNEXDATA_JETSTREAM_URLS", ZC_ENV_FIELD(Queue, JetStreamURLs)},
    {"ZARNEXDATA_QUEUE_TLS_ENABLE", ZC_ENV_FIELD(Queue, TLSEnable), "false"},
    {"ZARNEXDATA_QUEUE_TLS_SKIP_VERIFY", ZC_ENV_FIELD(Queue, TLSSkipVerify), "false"},
    {"ZARNEXDATA_QUEUE_SPOOL_DIR", ZC_ENV_FIELD(Queue, SpoolDir)},
};

// UploaderFileExpiration has no default because unset is a state of its own, shown as null by
// MarshalJSON. A default here would make that state unreachable.
const EnvTable<Delivery> kDelivery = {
    {"ZARNEXDATA_EXPORTER_REQUEST_TIMEOUT_SEC", ZC_ENV_FIELD(Delivery, ExporterRequestTimeoutSec), "300"},
    {"ZARNEXDATA_UPLOADER_SIGN_SECRET", ZC_ENV_FIELD(Delivery, UploaderSignSecret)},
    {"ZARNEXDATA_UPLOADER_FILE_EXPIRATION", ZC_ENV_FIELD(Delivery, UploaderFileExpiration)},
    {"ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET", ZC_ENV_FIELD(Delivery, UnsubscribeSignSecret)},
    {"ZARNEXDATA_SCHEDULER_REDIS_URL", ZC_ENV_FIELD(Delivery, SchedulerRedisURL)},
};

const EnvTable<SupplierRecovery> kSupplierRecovery = {
    {"ZARNEXDATA_RECOVER_EVENTS_LIMIT", ZC_ENV_FIELD(SupplierRecovery, EventsLimit), "0"},
    {"ZARNEXDATA_RECOVER_EVENTS_TIME_LIMIT", ZC_ENV_FIELD(SupplierRecovery, EventsTimeLimit), "0"},
};

// The two byte limits are whole binary sizes: 1073741824 is 1024 * 1024 * 1024 (1 GiB) and
// 335544320 is 320 * 1024 * 1024 (320 MiB).
const EnvTable<QueryOptions> kQueryOptions = {
    {"ZARNEXDATA_REPORTS_EVENTS_LIMIT", ZC_ENV_FIELD(QueryOptions, ReportsEventsLimit), "500"},
    {"ZARNEXDATA_RESULT_TIMEZONE_ENABLED", ZC_ENV_FIELD(QueryOptions, ResultTimezoneEnabled), "false"},
    {"ZARNEXDATA_QUERY_STATEMENT_TIMEOUT", ZC_ENV_FIELD(QueryOptions, StatementTimeout), "60s"},
    {"ZARNEXDATA_QUERY_RESULT_ROWS_BUDGET", ZC_ENV_FIELD(QueryOptions, ResultRowsBudget), "4500000"},
    {"ZARNEXDATA_QUERY_RESULT_BYTES_BUDGET", ZC_ENV_FIELD(QueryOptions, ResultBytesBudget), "1073741824"},
    {"ZARNEXDATA_QUERY_ANSWER_BYTES", ZC_ENV_FIELD(QueryOptions, AnswerBytesBound), "335544320"},
};

// The default scheduler, dictionary and query URLs repeat the default ports of kRuntime (8790,
// 8706, 8789). A default port changed there must be changed here as well, or callers on the
// defaults look in the wrong place.
const EnvTable<Services> kServices = {
    {"ZARNEXDATA_BACKEND_URL", ZC_ENV_FIELD(Services, BackendURL)},
    {"ZARNEXDATA_SCHEDULER_URL", ZC_ENV_FIELD(Services, SchedulerURL), "http://localhost:8790/api/v1/zd-scheduler"},
    {"ZARNEXDATA_EXPORTER_URL", ZC_ENV_FIELD(Services, ExporterURL), "http://localhost:8703/api/v1/zd-exporter"},
    {"ZARNEXDATA_DICTIONARY_URL", ZC_ENV_FIELD(Services, DictionaryURL), "http://localhost:8706/api/v1/zd-dictionary"},
    {"ZARNEXDATA_QUERY_URL", ZC_ENV_FIELD(Services, QueryURL), "http://localhost:8789/api/v2/zd-query"},
};

const EnvTable<IntegrationEndpoints> kIntegrationEndpoints = {
    {"ZARNEXDATA_REROZ_URL", ZC_ENV_FIELD(IntegrationEndpoints, RerozURL), "https://reroz.test"},
    {"ZARNEXDATA_CONFIGSYNC_ADDRESS", ZC_ENV_FIELD(IntegrationEndpoints, ConfigSyncAddress), "http://localhost:9006"},
    {"ZARNEXDATA_ZARNEXNET_PUBLIC_URL", ZC_ENV_FIELD(IntegrationEndpoints, ZarnexNetPublicURL)},
    {"ZARNEXDATA_VMSMANAGER_URL", ZC_ENV_FIELD(IntegrationEndpoints, VmsManagerURL), "http://localhost:8084"},
    {"ZARNEXDATA_UPLOADER_URL", ZC_ENV_FIELD(IntegrationEndpoints, UploaderURL), "http://localhost:8001/api/v1/uploader"},
};

// The three timeouts are plain numbers of seconds, and LoadConfig checks each of them before the
// Config is handed out.
const EnvTable<AnalyzerSettings> kAnalyzerSettings = {
    {"ZARNEXDATA_ANALYZER_MINIMUM_PAYMENT_TOTAL", ZC_ENV_FIELD(AnalyzerSettings, MinimumPaymentTotal), "100.0"},
    {"ZARNEXDATA_ANALYZER_ITEM_SKIP_TIMEOUT_SECONDS", ZC_ENV_FIELD(AnalyzerSettings, ItemSkipTimeoutSeconds), "20"},
    {"ZARNEXDATA_ANALYZER_CASH_RECOUNT_TIMEOUT_SECONDS", ZC_ENV_FIELD(AnalyzerSettings, CashRecountTimeoutSeconds), "360"},
    {"ZARNEXDATA_ANALYZER_NO_RECEIPT_TIMEOUT_SECONDS", ZC_ENV_FIELD(AnalyzerSettings, NoReceiptTimeoutSeconds), "120"},
    {"ZARNEXDATA_ANALYZER_MAX_ANNULLED_ITEMS", ZC_ENV_FIELD(AnalyzerSettings, MaxAnnulledItems), "3"},
};

// Two notations meet here: a name ending in _SEC takes a bare number ("15"), while
// CACHE_EXPIRATION takes a duration with its unit ("1m").
const EnvTable<Operational> kOperational = {
    {"ZARNEXDATA_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", ZC_ENV_FIELD(Operational, GracefulShutdownTimeoutSec), "15"},
    {"ZARNEXDATA_LOCAL_MODE", ZC_ENV_FIELD(Operational, LocalMode), "false"},
    {"ZARNEXDATA_NO_AUTH_ALLOWED", ZC_ENV_FIELD(Operational, NoAuthAllowed), "false"},
    {"ZARNEXDATA_CACHE_EXPIRATION", ZC_ENV_FIELD(Operational, CacheExpiration), "1m"},
    {"ZARNEXDATA_INDEXER_WORKERS_COUNT", ZC_ENV_FIELD(Operational, IndexerWorkersCount), "10"},
};

// A deployment that sets none of these gets the "test" type for all of them, so any other client
// has to be chosen explicitly.
const EnvTable<ClientTypes> kClientTypes = {
    {"ZARNEXDATA_REROZ_CLIENT_TYPE", ZC_ENV_FIELD(ClientTypes, RerozClientType), "test"},
    {"ZARNEXDATA_DICTIONARY_CLIENT_TYPE", ZC_ENV_FIELD(ClientTypes, DictionaryClientType), "test"},
    {"ZARNEXDATA_VMSMANAGER_CLIENT_TYPE", ZC_ENV_FIELD(ClientTypes, VmsManagerClientType), "test"},
    {"ZARNEXDATA_CONFIGSYNC_CLIENT_TYPE", ZC_ENV_FIELD(ClientTypes, ConfigSyncClientType), "test"},
};

const EnvTable<ZrpServer> kZrpServer = {
    {"ZARNEXDATA_ZRP_SERVER_ADDRESS", ZC_ENV_FIELD(ZrpServer, Address), "http://localhost:8889"},
    {"ZARNEXDATA_ZRP_SERVER_PUBLIC_ADDRESS", ZC_ENV_FIELD(ZrpServer, PublicAddress), "http://localhost:8888"},
    {"ZARNEXDATA_ZRP_SERVER_CLIENT_TYPE", ZC_ENV_FIELD(ZrpServer, ClientType), "test"},
};

const EnvTable<ZarnexNext> kZarnexNext = {
    {"ZARNEXDATA_ZARNEXNEXT_ADDRESS", ZC_ENV_FIELD(ZarnexNext, Address), "http://localhost"},
    {"ZARNEXDATA_ZARNEXNEXT_USER", ZC_ENV_FIELD(ZarnexNext, User)},
    {"ZARNEXDATA_ZARNEXNEXT_PASSWORD", ZC_ENV_FIELD(ZarnexNext, Password)},
};

const EnvTable<NativeBL> kNativeBL = {
    {"ZARNEXDATA_NATIVEBL_ADDRESS", ZC_ENV_FIELD(NativeBL, Address), "localhost:50051"},
    {"ZARNEXDATA_NATIVEBL_USER", ZC_ENV_FIELD(NativeBL, User)},
    {"ZARNEXDATA_NATIVEBL_PASSWORD", ZC_ENV_FIELD(NativeBL, Password)},
    {"ZARNEXDATA_NATIVEBL_CONNECT_TIMEOUT_SEC", ZC_ENV_FIELD(NativeBL, ConnectTimeoutSec), "1"},
};

const EnvTable<EventsFieldsStorage> kEventsFieldsStorage = {
    {"ZARNEXDATA_EVENTS_FIELDS_STORAGE_BATCH_TIMEOUT_SEC", ZC_ENV_FIELD(EventsFieldsStorage, BatchTimeoutSec), "0"},
    {"ZARNEXDATA_EVENTS_FIELDS_STORAGE_BATCH_SIZE", ZC_ENV_FIELD(EventsFieldsStorage, BatchSize), "0"},
};

// A group missing from this list is not read at all, and UnknownSettings would report its
// variables as unknown. The definition stays below the group tables because it is built from them,
// and objects in one source file are initialised from top to bottom.
const EnvTable<Config> kConfig = {
    {&Config::Build, kBuildDetails},
    {&Config::Run, kRuntime},
    {&Config::Log, kLogging},
    {&Config::Postgres, kPostgres},
    {&Config::EventStorage, kEventStorage},
    {&Config::Queue, kQueue},
    {&Config::Delivery, kDelivery},
    {&Config::SupplierRecovery, kSupplierRecovery},
    {&Config::QueryOptions, kQueryOptions},
    {&Config::Services, kServices},
    {&Config::IntegrationEndpoints, kIntegrationEndpoints},
    {&Config::AnalyzerSettings, kAnalyzerSettings},
    {&Config::Operational, kOperational},
    {&Config::ClientTypes, kClientTypes},
    {&Config::ZrpServer, kZrpServer},
    {&Config::ZarnexNext, kZarnexNext},
    {&Config::NativeBL, kNativeBL},
    {&Config::EventsFieldsStorage, kEventsFieldsStorage},
};

// One fixed text for every secret, so neither its length nor whether it is set shows in the
// output.
constexpr std::string_view kMask = "***";

// A JSON object written member by member in the order given.
class ObjectWriter {
 public:
  ObjectWriter& Str(std::string_view key, std::string_view v) {
    Key(key);
    log::AppendJSONString(out_, v);
    return *this;
  }
  ObjectWriter& Int(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
    return *this;
  }
  // Durations go out as their bare tick count, a JSON number, not in the "5m" form used by the
  // settings.
  ObjectWriter& Dur(std::string_view key, Duration v) { return Int(key, v.count()); }
  // The key is written even without a value, so a reader can tell an absent duration (null) from
  // one of zero (0).
  ObjectWriter& OptDur(std::string_view key, const std::optional<Duration>& v) {
    if (v) return Dur(key, *v);
    Key(key);
    out_ += "null";
    return *this;
  }
  // Takes no value on purpose of the signature: a caller names the field only, and the secret
  // itself never enters the writer.
  ObjectWriter& Masked(std::string_view key) { return Str(key, kMask); }
  // Returns a closed copy and leaves out_ open. Str("a", "x").Int("b", 2).Done() gives
  // {"a":"x","b":2}, and with no members the result is {}.
  std::string Done() { return out_ + "}"; }

 private:
  void Key(std::string_view key) {
    // out_ starts as the single character "{", so a size above 1 means that a member is already
    // there and a comma is due.
    out_ += out_.size() > 1 ? "," : "";
    log::AppendJSONString(out_, key);
    out_ += ':';
  }
  std::string out_ = "{";
};

std::string Quote(std::string_view s) {
  std::string out;
  log::AppendJSONString(out, s, false);
  return out;
}

// Copies the text of strerror at once, since a later call may overwrite its buffer, and lowers the
// first letter so that it reads well after a colon: ENOENT becomes "no such file or directory".
std::string SysText(int errnum) {
  std::string text = std::strerror(errnum);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Replaces url with its decrypted text. Every check returns before the assignment at the end, so
// on an error url still holds what it held on entry.
Error DecryptOne(std::string_view key_hex, std::string& url) {
  auto key = encryption::HexDecode(key_hex);
  if (!key) return Errorf("decode hex key: {}", key.error());
  auto data = encryption::HexDecode(url);
  if (!data) return Errorf("decode encrypted text: {}", data.error());
  // These are the AES key lengths in bytes, written as 32, 48 or 64 hex digits. The key "00ff"
  // decodes to 2 bytes and fails with "invalid key size 2".
  if (key->size() != 16 && key->size() != 24 && key->size() != 32) {
    return Errorf("create aes cipher: {}", NewError(fmt::format("crypto/aes: invalid key size {}", key->size())));
  }
  // The initialisation vector travels inside the same data as the ciphertext, so anything shorter
  // cannot be decrypted.
  if (data->size() < encryption::kIVSize) {
    return NewError(fmt::format("encrypted text is shorter than the {}-byte initialisation vector", encryption::kIVSize));
  }
  auto plain = encryption::AESCFBDecrypt(*key, *data);
  if (!plain) return plain.error();
  url.assign(reinterpret_cast<const char*>(plain->data()), plain->size());
  return {};
}

}  // namespace

// The values are matched to PoolConfig by position. Neighbours of the same type could be swapped
// without a compile error, so keep the order in step with that struct, here and in EventStorage.
PoolConfig Postgres::ToPoolConfig() const { return {MaxOpenConns, MaxIdleConns, ConnMaxIdleTime, ConnMaxLifetime}; }

PoolConfig EventStorage::ToPoolConfig() const {
  return {MaxOpenConns, MaxIdleConns, ConnMaxIdleTime, ConnMaxLifetime};
}

// The fields are listed by hand, so a new one does not appear until it is added; add it with
// Masked if it holds a credential.
Result<std::string> Postgres::MarshalJSON() const {
  return ObjectWriter()
      .Int("Version", Version)
      .Int("MaxOpenConns", MaxOpenConns)
      .Int("MaxIdleConns", MaxIdleConns)
      .Dur("ConnMaxIdleTime", ConnMaxIdleTime)
      .Dur("ConnMaxLifetime", ConnMaxLifetime)
      .Masked("DSN")
      .Masked("EncryptKeyHex")
      .Done();
}

// The three DSNs are masked whole, because a connection URL can carry a user name and password.
Result<std::string> EventStorage::MarshalJSON() const {
  return ObjectWriter()
      .Str("ClickHouseMode", ClickHouseMode)
      .Str("Type", Type)
      .Int("RecordTTLDays", RecordTTLDays)
      .Int("BatchSize", BatchSize)
      .Int("BatchTimeoutSec", BatchTimeoutSec)
      .Int("MaxOpenConns", MaxOpenConns)
      .Int("MaxIdleConns", MaxIdleConns)
      .Dur("ConnMaxIdleTime", ConnMaxIdleTime)
      .Dur("ConnMaxLifetime", ConnMaxLifetime)
      .Masked("ClickHouseDSN")
      .Masked("PostgresDSN")
      .Masked("TimescaleDSN")
      .Done();
}

Result<std::string> Delivery::MarshalJSON() const {
  return ObjectWriter()
      .Int("ExporterRequestTimeoutSec", ExporterRequestTimeoutSec)
      .OptDur("UploaderFileExpiration", UploaderFileExpiration)
      .Masked("UploaderSignSecret")
      .Masked("UnsubscribeSignSecret")
      .Masked("SchedulerRedisURL")
      .Done();
}

Result<std::string> ZarnexNext::MarshalJSON() const {
  return ObjectWriter().Str("Address", Address).Str("User", User).Masked("Password").Done();
}

Result<std::string> NativeBL::MarshalJSON() const {
  return ObjectWriter()
      .Str("Address", Address)
      .Str("User", User)
      .Int("ConnectTimeoutSec", ConnectTimeoutSec)
      .Masked("Password")
      .Done();
}

// Yields the URL's path without its leading slashes: "/events" gives "events", while an empty path
// or "/" gives "default". It needs the decrypted DSN: hex ciphertext has no scheme and would also
// end in "default".
std::string EventStorage::GetClickhouseDBFromURL() const {
  auto url = boost::urls::parse_uri_reference(ClickHouseDSN);
  if (!url || url->scheme() != "clickhouse") return "default";
  std::string path = url->path();
  // A path made of slashes alone has no other character to find, and is then erased whole.
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  return path.empty() ? "default" : path;
}

// Checks the path with stat first, so that a missing file is reported with the system's reason. A
// file can pass stat and still fail to open, which is why the loader's own error is sorted again
// below.
Error LoadEnvFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("open env file {}: {}", Quote(path), NewError(fmt::format("open {}: {}", path, SysText(errno))));
  }
  // The zc:: is needed: without it the name would resolve to this very function, which would call
  // itself without end.
  if (auto err = zc::LoadEnvFile(path); err) {
    // Opening and reading failures are told apart by the start of the message, so this depends on
    // the loader's wording "open ".
    if (err.Message().starts_with("open ")) return Errorf("open env file {}: {}", Quote(path), err);
    return Errorf("scan env file {}: {}", Quote(path), err);
  }
  return {};
}

// LoadConfig does not call this; a program that takes its settings from a file has to do so
// itself. An empty path counts as success, with no file touched.
Error SetEnvFromFile(const std::vector<std::string>& args, std::ostream& diag) {
  auto path = ParseFileFlag(args, kEnvFileFlag, diag);
  if (!path) return path.error();
  if (path->empty()) return {};
  return LoadEnvFile(*path);
}

// Works in place through the pointers, which must not be null. Without a key the URLs are taken as
// plain text. With one, every URL that is not empty must be hex ciphertext, so a second run over
// the same strings would fail on the plain text left by the first. An error stops the loop, and
// the URLs before it stay decrypted.
Error DecryptDatabaseURLs(std::string_view key_hex, const std::vector<std::string*>& urls) {
  if (key_hex.empty()) return {};
  for (size_t i = 0; i < urls.size(); ++i) {
    // An unset database is no error; without this its empty text would fail as shorter than the
    // initialisation vector.
    if (urls[i]->empty()) continue;
    if (auto err = DecryptOne(key_hex, *urls[i]); err) {
      // Names the URL by its place in the list, counted from 1, and never by its content. In the
      // order used by LoadConfig, 4 is the ClickHouse DSN.
      return Errorf("decrypt database URL {} ({}): {}", i + 1, kMask, err);
    }
  }
  return {};
}

// The mode is compared without regard to case, so "PROD" counts as well; in any other mode nothing
// is looked up.
Error ValidateProductionUnsubscribeSignSecret(std::string_view app_mode, const zc::config::Lookup& lookup) {
  if (!EqualFold(app_mode, "prod")) return {};
  constexpr std::string_view kKey = "ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET";
  // An empty lookup stands for the process environment; calling it directly would throw
  // std::bad_function_call.
  auto find = lookup ? lookup : zc::config::EnvironLookup();
  auto v = find(std::string(kKey));
  // A value of blanks alone counts as missing.
  if (v && !TrimSpace(*v).empty()) return {};
  return NewError(fmt::format("{} is required in production mode", kKey));
}

Result<Config> LoadConfig(const zc::config::Lookup& lookup) {
  Config cfg;
  cfg.VersionInfo = zc::version::GetVersionInfo();
  // The tables hold complete variable names, hence the empty prefix. UnknownSettings passes the
  // same one, so that both work with the same names.
  if (auto err = kConfig.Read(cfg, {.prefix = "", .lookup = lookup}); err) {
    return Fail(Errorf("load config from env: {}", err));
  }
  for (auto [key, port] : {std::pair{"ZARNEXDATA_PROFILER_PORT", cfg.Run.ProfilerPort},
                            std::pair{"ZARNEXDATA_DICTIONARY_PORT", cfg.Run.DictionaryPort},
                            std::pair{"ZARNEXDATA_SUPPLIER_PORT", cfg.Run.SupplierPort},
                            std::pair{"ZARNEXDATA_QUERY_PORT", cfg.Run.QueryPort},
                            std::pair{"ZARNEXDATA_BACKEND_PORT", cfg.Run.BackendPort},
                            std::pair{"ZARNEXDATA_SCHEDULER_PORT", cfg.Run.SchedulerPort}}) {
    // 0 and 65535 are both accepted; 65536 or -1 is refused with the name of its variable.
    if (port < 0 || port > 65535) {
      return Fail(NewError(fmt::format("load config from env: {}: port \"{}\" out of range", key, port)));
    }
  }
  // A batch timeout of 99999999999 s overflowed the clock at start.
  const std::pair<const char*, int64_t> seconds[] = {
      {"ZARNEXDATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC", cfg.EventStorage.BatchTimeoutSec},
      {"ZARNEXDATA_EXPORTER_REQUEST_TIMEOUT_SEC", cfg.Delivery.ExporterRequestTimeoutSec},
      {"ZARNEXDATA_ANALYZER_ITEM_SKIP_TIMEOUT_SECONDS", cfg.AnalyzerSettings.ItemSkipTimeoutSeconds},
      {"ZARNEXDATA_ANALYZER_CASH_RECOUNT_TIMEOUT_SECONDS", cfg.AnalyzerSettings.CashRecountTimeoutSeconds},
      {"ZARNEXDATA_ANALYZER_NO_RECEIPT_TIMEOUT_SECONDS", cfg.AnalyzerSettings.NoReceiptTimeoutSeconds},
      {"ZARNEXDATA_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", cfg.Operational.GracefulShutdownTimeoutSec},
      {"ZARNEXDATA_NATIVEBL_CONNECT_TIMEOUT_SEC", cfg.NativeBL.ConnectTimeoutSec},
      {"ZARNEXDATA_EVENTS_FIELDS_STORAGE_BATCH_TIMEOUT_SEC", cfg.EventsFieldsStorage.BatchTimeoutSec}};
  // As nanoseconds, 99999999999 s would be about 1e20, while a signed 64-bit count ends near
  // 9.2e18, or some 9.2 billion seconds. A new setting in seconds has to be added to the list
  // above to be checked.
  for (const auto& [key, value] : seconds) {
    if (auto err = zc::config::CheckSettingSeconds(key, value); err) return Fail(Errorf("load config from env: {}", err));
  }
  // Has to follow Read, which supplies both the key and the URLs. The order of the list fixes the
  // numbers in the error texts, so a URL added later belongs at the end.
  if (auto err = DecryptDatabaseURLs(cfg.Postgres.EncryptKeyHex,
                                     {&cfg.Postgres.DSN, &cfg.EventStorage.PostgresDSN, &cfg.EventStorage.TimescaleDSN,
                                      &cfg.EventStorage.ClickHouseDSN});
      err) {
    return Fail(Errorf("decrypt database URLs: {}", err));
  }
  // The token that admits other programs to the internal routes from outside their networks, and
  // the key that signs report uploads for the upload service: none that can be guessed. Left
  // unset, the routes admit their networks alone and no upload is signed.
  for (auto [key, value] : {std::pair<const char*, const std::string&>{"ZARNEXDATA_INTERNAL_API_TOKEN", cfg.Run.InternalAPIToken},
                            std::pair<const char*, const std::string&>{"ZARNEXDATA_UPLOADER_SIGN_SECRET",
                                                                       cfg.Delivery.UploaderSignSecret}}) {
    // Empty means that the feature is not in use, so only a value that was set is judged.
    if (value.empty()) continue;
    if (auto err = zc::config::CheckDoorSecret(key, value); err) return Fail(Errorf("load config from env: {}", err));
  }
  // Gets the caller's lookup, not cfg, so the secret is sought in the same source as the other
  // settings.
  if (auto err = ValidateProductionUnsubscribeSignSecret(cfg.Run.ZarnexDataAppMode, lookup); err) return Fail(err);
  return cfg;
}

// Returns the names that start with ZARNEXDATA_ but that no table knows, in the order given.
// ZARNEXDATA_LOG_LVL would be returned, while PATH is passed over because it belongs to other
// programs. The comparison is exact, case included.
std::vector<std::string> UnknownSettings(const std::vector<std::string>& names) {
  // Built once, on the first call, and shared by later ones; the language makes this
  // initialisation safe between threads.
  static const std::vector<std::string> read = [] {
    std::vector<std::string> r = kConfig.Variables("");
    r.emplace_back("ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET");
    return r;
  }();
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.starts_with("ZARNEXDATA_") && std::find(read.begin(), read.end(), name) == read.end()) out.push_back(name);
  }
  return out;
}

// The short form holds branch and build alone, even when they are empty. The full form adds the
// plan key and the revision, each only if it has a value, so readers must expect either to be
// missing.
std::string BuildInfoJSON(const zc::version::VersionInfo& v, bool full) {
  ObjectWriter w;
  w.Str("branch", v.BranchName).Str("build", v.BuildNumber);
  if (full && !v.PlanKey.empty()) w.Str("planKey", v.PlanKey);
  if (full && !v.RevisionNumber.empty()) w.Str("revision", v.RevisionNumber);
  return w.Done();
}

}  // namespace zc::data::config
