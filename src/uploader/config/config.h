// The uploader's configuration record, read once from the environment at start-up, and the
// command line that names an optional environment file.
//
// Every key K of the table in config.cpp is looked up as "UPLOADER_" + K first (so keys that begin
// with "UPLOADER_" are looked up doubly prefixed first), then as K, then the default applies. A
// variable that is present but empty counts as given: an empty text stays empty, an empty list is
// a list of one empty entry, an empty number or boolean fails the load. Texts are not trimmed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/config/envtable.h"
#include "common/env.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::uploader::config {

// Prefix of every key.
inline constexpr const char* kEnvPrefix = "UPLOADER_";

// The build's version texts.
struct VersionInfo {
  std::string PlanKey;
  std::string BranchName;
  std::string BuildNumber;
  std::string RevisionNumber;
};

// Built once, on first use, from the build's constants; the same record for every caller.
const VersionInfo& GetVersionInfo();
// The record with its field names: "{PlanKey:... BranchName:... BuildNumber:... RevisionNumber:...}".
std::string FormatVersion(const VersionInfo& v);
// {"PlanKey":"...","BranchName":"...","BuildNumber":"...","RevisionNumber":"..."}
std::string VersionJSON(const VersionInfo& v);

struct Config {
  // Version fields, looked up only as UPLOADER_PLANKEY ... and kept when absent.
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;

  std::string LogDir;
  std::string LogLevel = "debug";
  std::string EnvEncryptKeyHex;
  std::string DBType = "postgres";
  std::string DBURL;
  std::string StorageType = "aws";
  std::string LocalStorageDir = ".";
  std::string MinioRegion;
  std::string MinioAccessKey;
  std::string MinioSecretKey;
  std::string MinioUserName;
  std::string MinioDefaultBucket;
  std::string MinioBackupsBucket;
  std::string MinioEndpoint;
  bool MinioSecured = false;
  // How long an exchange with object storage may move no byte before it fails (a store that
  // stopped answering); below 1 stops the start-up.
  int64_t MinioStallTimeoutSec = 60;
  // How long a request waits on the database at each step (a pooled connection, a new one, the
  // server's next bytes of an answer) before it fails (pg::WithAnswerBound); 0: as long as it
  // takes. Queued thumbnail work is not bound by it.
  int64_t DBRequestTimeoutSec = 30;
  bool NatsThumbsGroupDurable = true;
  bool ShowSwaggerAPI = false;
  std::string HostName = "host";
  std::string NatsClusterID;
  std::string NatsClientID = "uploader";
  std::string NatsURL;
  std::vector<std::string> NatsJetStreamURLs;  // empty: no list
  std::string NatsSpoolDir;  // the folder of its queue's kept messages; empty: kept in memory alone
  std::string NatsThumbsQueue = "thumbnails";
  std::string NatsThumbsGroup = "thumbnailers";
  int64_t NatsThumbsWorkersCount = 1;
  bool QueueEnableTLS = false;
  bool QueueTLSSkipVerify = false;
  int64_t GracefulShutdownTimeoutSec = 15;
  int64_t MediaThumbnailWidth = 300;
  int64_t MediaThumbnailHeight = 400;
  int64_t FaceFileMaximumSizeBytes = 4194304;
  int64_t MaxAsyncThumbnailFails = 3;
  // The most pixels (width x height) an image may have to get a thumbnail or be converted.
  int64_t MediaThumbnailMaxPixels = int64_t{1} << 27;
  // How many thumbnails and conversions are made at once in this process; more wait their turn.
  int64_t MediaThumbnailsAtOnce = 2;
  std::string AuthorizerURL;
  std::string AuthorizerType = "default";
  std::string RequestsSignSecret;
  // The proxies whose forwarding headers (X-Forwarded-For, X-Real-IP) name the client in the
  // access log: loopback by default, where the bundled nginx runs.
  std::vector<std::string> TrustedProxyCIDRs = {"127.0.0.0/8", "::1/128"};

  VersionInfo Version() const { return {PlanKey, BranchName, BuildNumber, RevisionNumber}; }
};

// Reads the record: version fields from GetVersionInfo, then every key; with EnvEncryptKeyHex set,
// DBURL is decrypted with it ("failed decrypt DB URL: %w"). A conversion failure reads
// "assigning <first key looked up> to <field>: converting '<value>' to type <type>. details: <cause>".
// An empty lookup reads the process environment.
Result<Config> LoadConfig(const zc::config::Lookup& lookup = {});

// The names among `names` that begin with "UPLOADER_" and that no setting of the record is read
// under (a misspelt key leaves its setting at its default), in the order given. UPLOADER_ADDR, the
// back end's setting that reaches the uploader in the environment the back end starts it with, is
// not among them.
std::vector<std::string> UnknownSettings(const std::vector<std::string>& names);

// The record as a JSON object keyed by field names, with the database URL, the encryption key, the
// object-storage key pair and the request-sign secret masked ("***" when set).
std::string MaskedJSON(const Config& cfg);

// Parses the command line (args[0] is the program as invoked, named in the usage text) with its one
// flag -env-file (or --env-file) and loads the named file into the process environment; a line
// whose variable cannot be set ends the reading with an error. No flag: the environment stays as
// inherited. A command-line error is returned as a CommandLineError after its text and the usage
// were written to diag; for -h its Help() is true.
Error SetEnvFromFile(const std::vector<std::string>& args, std::ostream& diag);

class CommandLineError : public ErrorImpl {
 public:
  CommandLineError(std::string text, bool help) : text_(std::move(text)), help_(help) {}
  std::string Message() const override { return text_; }
  bool Help() const { return help_; }

 private:
  std::string text_;
  bool help_;
};

// The service logger: JSON lines at the level named by LogLevel (an unknown name gives warning),
// to "uploader.log" in LogDir (1 MiB per file, 20 rotated files kept up to 28 days) or to
// standard output when LogDir is empty.
log::Logger InitLogger(const Config& cfg);

}  // namespace zc::uploader::config
