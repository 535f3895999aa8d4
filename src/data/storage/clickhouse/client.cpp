/*
 * Speaks to ClickHouse over its HTTP interface and builds the events storage client on top. Conn
 * turns a statement and its arguments into one request: BindArgs writes the values into the text,
 * Send posts it, and Query reads the JSON answer back into typed values. Client keeps one
 * connection to the configured URL plus a list of replica URLs, one per resolved address, and
 * creates or drops tables and views on each of them in turn unless the mode is "cluster-ddl".
 * Inserts go through the one main connection.
 */
#include "data/storage/clickhouse/client.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/http/http.h"
#include "common/loosejson/cast.h"
#include "common/strings.h"
#include "data/logger/logger.h"
#include "data/storage/clickhouse/statements.h"

namespace zc::data::storage::clickhouse {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;


std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A JSONCompact value of the given ClickHouse type as a loose value.
Value FromJSON(const json::value& v, std::string_view type) {
  // Wrappers are peeled off by their length: "Nullable(Int64)" has 15 characters, so 5 are taken
  // from position 9, which leaves "Int64".
  if (type.starts_with("Nullable(")) {
    if (v.is_null()) return Value();
    return FromJSON(v, type.substr(9, type.size() - 10));
  }
  if (type.starts_with("LowCardinality(")) return FromJSON(v, type.substr(15, type.size() - 16));
  if (v.is_null()) return Value();
  if (v.is_array()) {
    std::string_view inner;
    // For a type other than Array, such as Tuple, the inner type stays empty and the elements are
    // converted by their JSON kind alone, so quoted numbers and times inside a tuple stay strings.
    if (type.starts_with("Array(")) inner = type.substr(6, type.size() - 7);
    loose::List list;
    for (const auto& e : v.as_array()) list.push_back(FromJSON(e, inner));
    return Value(std::move(list));
  }
  // Boost.JSON yields uint64 only for numbers above the int64 range. An unquoted UInt32 thus
  // arrives as int64, while a quoted UInt64 becomes uint64 further down.
  if (v.is_int64()) return Value(v.as_int64());
  if (v.is_uint64()) return Value(v.as_uint64());
  if (v.is_double()) return Value(v.as_double());
  if (v.is_bool()) return Value(v.as_bool());
  if (v.is_string()) {
    std::string s(v.as_string());
    // ClickHouse can send 64-bit integers in quotes, because many JSON readers would round them.
    // Text that does not fit in 64 bits, such as a large Int128, falls through and stays a string.
    if (type.starts_with("Int") || type.starts_with("UInt")) {
      if (type.starts_with("U")) {
        uint64_t u = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
        if (ec == std::errc() && p == s.data() + s.size()) return Value(u);
      } else {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
        if (ec == std::errc() && p == s.data() + s.size()) return Value(i);
      }
    }
    if (type.starts_with("DateTime")) {
      // date_time_output_format=iso: "2024-03-05T07:08:09.123Z".
      if (!s.empty() && s.back() == 'Z') {
        // The closing Z is cut off before parsing. Text that does not parse is returned as a
        // string rather than reported.
        auto t = cast::ParseDefaultDateTime(std::string_view(s).substr(0, s.size() - 1));
        if (t) return Value(*t);
      }
    }
    return Value(std::move(s));
  }
  if (v.is_object()) {
    loose::PlainMap m;
    // The values of an object carry no type here, so they too are converted by JSON kind alone.
    for (const auto& kv : v.as_object()) m[std::string(kv.key())] = FromJSON(kv.value(), "");
    return Value(std::move(m));
  }
  return Value();
}

}  // namespace

Result<Endpoint> ParseURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Fail(NewError(fmt::format("parse \"{}\": {}", Redact(text), parsed.error().message())));
  const std::string scheme = Lower(parsed->scheme());
  if (scheme != "clickhouse" && scheme != "http" && scheme != "https") {
    return Fail(NewError(fmt::format("unsupported scheme \"{}\"", scheme)));
  }
  if (parsed->host().empty()) return Fail(NewError("missing host"));
  Endpoint ep;
  std::string host(parsed->encoded_host_and_port());
  ep.base = (scheme == "https" ? "https://" : "http://") + host + "/";
  if (parsed->has_userinfo()) {
    ep.user = std::string(parsed->user());
    ep.password = std::string(parsed->password());
  }
  std::string path = parsed->path();
  // Strips all leading slashes, so "/events" and "//events" both name the database events. A path
  // of slashes only becomes empty, and the next line then takes "default".
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  ep.database = path.empty() ? "default" : path;
  for (auto p : parsed->params()) {
    // These keys are not passed on as settings: the database comes from the path and the
    // credentials from the user part of the URL. MakeRequest adds a database parameter of its own.
    if (p.key == "database" || p.key == "username" || p.key == "password") continue;
    ep.settings.emplace_back(std::string(p.key), std::string(p.value));
  }
  return ep;
}

// For log lines and error texts. Without a successful parse the user part cannot be located, so a
// fixed text takes the place of the whole URL.
std::string Redact(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return "<unparsable URL>";
  urls::url u(*parsed);
  u.remove_userinfo();
  return std::string(u.buffer());
}

// Changes only the host; port, user part, path and query stay, so a replica gets the same database
// and settings as the main URL.
std::string ReplicaURL(std::string_view text, std::string_view ip) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::string(text);
  urls::url u(*parsed);
  // A colon marks an IPv6 address, which set_host_ipv6 writes in the brackets a URL needs. The
  // text must be a valid address, as value() throws on a failed parse.
  if (ip.find(':') != std::string_view::npos) {
    u.set_host_ipv6(urls::parse_ipv6_address(ip).value());
  } else {
    u.set_host(ip);
  }
  return std::string(u.buffer());
}

void AppendLiteral(std::string& out, const Value& in) {
  Value v = cast::indirect(in);
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "1" : "0";
        } else if constexpr (std::is_integral_v<X>) {
          out += std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          // fmt's default format is the shortest text that reads back as the same number. NaN and
          // the infinities are spelled out by hand as the words ClickHouse reads.
          if (std::isnan(x)) {
            out += "nan";
          } else if (std::isinf(x)) {
            out += x > 0 ? "inf" : "-inf";
          } else {
            out += fmt::format("{}", x);
          }
        } else if constexpr (std::is_same_v<X, std::string>) {
          out += QuoteString(x);
        } else if constexpr (std::is_same_v<X, loose::Bytes>) {
          out += QuoteString(std::string(x.begin(), x.end()));
        } else if constexpr (std::is_same_v<X, loose::DateTime>) {
          // Gives for example '2024-03-05T07:08:09.123000000Z', always with nine decimals. The T
          // and the Z need the best_effort date parsing that MakeRequest asks for in the URL.
          out += fmt::format("'{:%Y-%m-%dT%H:%M:%S}.{:09d}Z'", x.instant.ToSysSeconds(), x.instant.Nanosecond());
        } else {
          // Lists and maps go out as their JSON text inside a string literal, not as native array
          // or map literals.
          auto text = loose::ToJSON(v);
          out += QuoteString(text ? *text : "");
        }
      },
      v.Get());
}

// Replaces each ? outside quotes with the next argument as a literal: "select '?', ?" with the
// argument 5 becomes "select '?', 5". Inserted text is not scanned again, so a ? inside a value
// stays as it is. SQL comments are not recognised, so a ? or an apostrophe in one counts like any
// other.
Result<std::string> BindArgs(std::string_view sql, const std::vector<Value>& args) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  size_t next = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out.push_back(c);
      // An escaped character is copied together with its backslash, so that \' does not end the
      // literal. A doubled quote needs no case of its own: it closes the literal and opens it
      // again.
      if (c == '\\' && i + 1 < sql.size()) {
        out.push_back(sql[++i]);
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      // Too few arguments fail here, too many after the loop. Two placeholders with one argument
      // give "expected at least 2 arguments, got 1".
      if (next >= args.size()) return Fail(NewError(fmt::format("expected at least {} arguments, got {}", next + 1, args.size())));
      AppendLiteral(out, args[next++]);
    } else {
      out.push_back(c);
    }
  }
  if (next != args.size()) return Fail(NewError(fmt::format("expected {} arguments, got {}", next, args.size())));
  return out;
}

Conn::Conn(Endpoint ep, std::shared_ptr<httpclient::Transport> transport)
    : ep_(std::move(ep)), transport_(transport ? std::move(transport) : httpclient::DefaultTransport()) {}

// A POST, because ClickHouse treats statements sent by GET as read-only. The statement travels in
// the body, followed by a space and the rows of an insert if there are any, while the database and
// the settings go into the URL.
httpclient::Request Conn::MakeRequest(const Context& ctx, std::string_view sql, std::string_view data) const {
  httpclient::Request req;
  req.method = "POST";
  req.ctx = ctx;
  std::string url = ep_.base + "?database=" + http::QueryEscape(ep_.database) + "&date_time_input_format=best_effort";
  // Escaping keeps an & or = inside a setting from being read as a further parameter.
  for (const auto& [k, v] : ep_.settings) url += "&" + http::QueryEscape(k) + "=" + http::QueryEscape(v);
  req.url = std::move(url);
  // Without a user the header is left out and the server applies its default user.
  if (!ep_.user.empty()) req.header.Set("X-ClickHouse-User", ep_.user);
  if (!ep_.password.empty()) req.header.Set("X-ClickHouse-Key", ep_.password);
  req.header.Set("Content-Type", "text/plain; charset=utf-8");
  req.body.reserve(sql.size() + 1 + data.size());
  req.body.append(sql);
  if (!data.empty()) {
    req.body.push_back(' ');
    req.body.append(data);
  }
  return req;
}

// Sends the text as it is, with no placeholder handling. Insert and BulkInsert call it directly,
// so their rows do not pass through BindArgs.
Result<std::string> Conn::Send(const Context& ctx, std::string_view sql, std::string_view data) {
  auto resp = transport_->RoundTrip(MakeRequest(ctx, sql, data));
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(ParseServerException(resp->status_code, resp->body));
  return std::move(resp->body);
}

// The request carries neither credentials nor a database, so a success shows that the server
// answers, not that a statement would be accepted.
Error Conn::Ping(const Context& ctx) {
  httpclient::Request req;
  req.method = "GET";
  req.ctx = ctx;
  req.url = ep_.base + "ping";
  auto resp = transport_->RoundTrip(req);
  if (!resp) return resp.error();
  if (resp->status_code != 200) return ParseServerException(resp->status_code, resp->body);
  return {};
}

// Reports 0 on success whatever the statement did: the answer's body is not read, so callers
// cannot take the number as a row count.
Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  auto bound = BindArgs(sql, args);
  if (!bound) return Fail(bound.error());
  auto body = Send(ctx, *bound);
  if (!body) return Fail(body.error());
  return int64_t{0};
}

Result<ResultSet> Conn::Query(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  auto bound = BindArgs(sql, args);
  if (!bound) return Fail(bound.error());
  // Closing semicolons and blanks must go, because clauses are appended: "select 1;" would
  // otherwise end before them. For the same reason the statement must not bring its own FORMAT
  // clause or end in a line comment.
  std::string text = *bound;
  while (!text.empty() && (text.back() == ';' || std::isspace(static_cast<unsigned char>(text.back())))) text.pop_back();
  // The iso setting makes times arrive in the form FromJSON parses; JSONCompact sends each row as
  // a list, with names and types once in "meta".
  text += " SETTINGS date_time_output_format='iso' FORMAT JSONCompact";
  auto body = Send(ctx, text);
  if (!body) return Fail(body.error());
  boost::system::error_code ec;
  json::value doc = json::parse(*body, ec);
  if (ec || !doc.is_object()) return Fail(NewError("unexpected query answer: " + ec.message()));
  ResultSet rs;
  std::vector<std::string> types;
  if (auto* meta = doc.as_object().if_contains("meta"); meta && meta->is_array()) {
    for (const auto& m : meta->as_array()) {
      const auto* column = m.if_object();
      const auto* name = column ? column->if_contains("name") : nullptr;
      const auto* type = column ? column->if_contains("type") : nullptr;
      if (!name || !name->is_string() || !type || !type->is_string()) {
        return Fail(NewError("unexpected query answer: a column without its name and type"));
      }
      rs.Columns.emplace_back(name->as_string());
      // types runs parallel to rs.Columns: position i in both belongs to cell i of each row, which
      // is why a column lacking either part is refused.
      types.emplace_back(type->as_string());
    }
  }
  if (auto* data = doc.as_object().if_contains("data"); data && data->is_array()) {
    for (const auto& row : data->as_array()) {
      if (!row.is_array()) return Fail(NewError("unexpected query answer: a row that is no list"));
      std::vector<Value> values;
      const auto& cells = row.as_array();
      // Cells beyond the known columns are dropped, and a short row stays short, so readers must
      // check a row's size.
      for (size_t i = 0; i < cells.size() && i < types.size(); ++i) values.push_back(FromJSON(cells[i], types[i]));
      rs.Rows.push_back(std::move(values));
    }
  }
  return rs;
}

Resolver SystemResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type; the search
    // below removes duplicates that still occur.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      return Fail(NewError(fmt::format("lookup {}: {}", host, gai_strerror(rc))));
    }
    std::vector<std::string> out;
    // Entries that cannot be turned into text are skipped, so the list may come out empty with no
    // error; NewEventsStorageClient checks for that.
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* addr = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
      if (::inet_ntop(p->ai_family, addr, buf, sizeof buf) == nullptr) continue;
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

Result<std::shared_ptr<Conn>> MakeConnection(std::string_view url, const Options& opts) {
  auto ep = ParseURL(url);
  if (!ep) return Fail(Errorf("open clickhouse connection: {}", ep.error()));
  auto conn = std::make_shared<Conn>(std::move(*ep), opts.transport);
  // The 30 seconds limit the ping only; later statements run under the contexts their callers
  // pass. cancel is called on both ways out to release the timer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  if (auto err = conn->Ping(ctx); err) {
    cancel();
    // Only an error that the server itself reported with a code has these details; a failed
    // connection is just returned.
    if (auto ex = As<ServerException>(err); ex && ex->code != 0) {
      logger::Log()
          .WithFields({{"error", err.Message()}, {"code", int64_t{ex->code}}, {"message", ex->message}, {"stack", ex->stack}})
          .Error("ClickHouse connection error");
    }
    return Fail(Errorf("ping clickhouse connection: {}", err));
  }
  cancel();
  return conn;
}

Result<std::shared_ptr<Client>> Client::NewEventsStorageClient(std::string_view url, std::string_view mode,
                                                               Options opts) {
  if (!opts.resolver) opts.resolver = SystemResolver();
  std::vector<std::string> replicas;
  // In "cluster-ddl" mode the server spreads the statement, so no address is resolved and the
  // replica list stays empty. In other modes the list has at least one entry, which CreateTable
  // relies on.
  if (mode != "cluster-ddl") {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return Fail(Errorf("parse clickhouse storage URL: {}", NewError(parsed.error().message())));
    const std::string host = parsed->host_address();
    auto ips = opts.resolver(host);
    if (!ips) return Fail(Errorf("lookup clickhouse host IPs: {}", ips.error()));
    if (ips->empty()) return Fail(NewError(fmt::format("no IP-addresses resolved from host {}", host)));
    // Instances are counted by distinct address, so a name with one IPv4 and one IPv6 address
    // counts as two.
    if (mode == "standalone" && ips->size() >= 2) {
      return Fail(NewError(fmt::format("more than one instance resolved from url {} but ClickHouse mode is standalone",
                                       Redact(url))));
    }
    for (const auto& ip : *ips) replicas.push_back(ReplicaURL(url, ip));
  }
  // The main connection keeps the host name as given. opts is moved into the client only after
  // this use, and hands the same transport to the replica connections made later.
  auto conn = MakeConnection(url, opts);
  if (!conn) return Fail(conn.error());
  return std::shared_ptr<Client>(new Client(std::move(*conn), std::move(replicas), std::string(mode), std::move(opts)));
}

std::vector<std::string> Client::RedactedReplicas() const {
  std::vector<std::string> out;
  for (const auto& r : replicas_) out.push_back(Redact(r));
  return out;
}

namespace {

std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

// Makes room for a table with another engine. If events exists as MergeTree and
// ReplicatedMergeTree is wanted, it becomes events_bak and the caller creates a new, empty events;
// rows are not copied. A missing table or one with the right engine is left alone. engine must be
// the bare name, as system.tables lists it without arguments.
Error RenameTableIfNeeded(Conn& conn, std::string_view engine, std::string_view table) {
  Context ctx;
  auto exists = conn.Query(ctx, fmt::format("exists table {}", table));
  if (!exists) return Errorf("check table exists: {}", exists.error());
  bool found = false;
  if (!exists->Rows.empty() && !exists->Rows[0].empty()) {
    // "exists table" answers with one row holding 1 or 0; an empty answer counts as not found.
    auto n = cast::TryUInt8(exists->Rows[0][0]);
    found = n && *n != 0;
  }
  if (!found) return {};
  auto eng = conn.Query(ctx, fmt::format("select engine from system.tables where name={} and database<>'system'",
                                         QuoteString(table)));
  if (!eng) return Errorf("get table engine: {}", eng.error());
  std::string current;
  if (!eng->Rows.empty() && !eng->Rows[0].empty()) current = eng->Rows[0][0].DefaultText();
  if (current == engine) return {};
  // If the backup name is already taken the rename fails and the table stays as it was, so an
  // older backup is not overwritten.
  if (auto r = conn.Exec(ctx, fmt::format("RENAME TABLE {} TO {}_bak", table, table)); !r) {
    return Errorf("rename table to backup: {}", r.error());
  }
  return {};
}

// Three ways: one statement for the whole cluster, one on the main connection when there is a
// single replica, or one per replica. Only the last two check the engine first; in "cluster-ddl"
// mode the statement itself must name the cluster to reach other nodes.
Error Client::CreateTable(std::string_view table, std::string_view engine, std::string_view statement) {
  auto log = logger::Log();
  Context ctx;
  if (mode_ == "cluster-ddl") {
    log.WithFields({{"engine", std::string(engine)}, {"table", std::string(table)}, {"statement", std::string(statement)}})
        .Debug("Creating table with cluster-ddl support");
    if (auto r = conn_->Exec(ctx, statement); !r) return Errorf("create table with cluster-ddl: {}", r.error());
    return {};
  }
  const bool replicated = mode_ == "cluster";
  log.WithFields({{"table", std::string(table)}, {"engine", std::string(engine)}, {"replicas", JoinList(RedactedReplicas())},
                  {"mode", mode_}})
      .Debug("Trying to create table");
  if (replicas_.size() == 1) {
    log.WithFields({{"table", std::string(table)}, {"replicas", JoinList(RedactedReplicas())}, {"replicated", replicated},
                    {"engine", std::string(engine)}})
        .Debug("Trying to create table for single replica");
    if (auto err = RenameTableIfNeeded(*conn_, engine, table); err) {
      log.WithError(err).Error("failed to check and possibly rename table");
      return err;
    }
    if (auto r = conn_->Exec(ctx, statement); !r) return Errorf("create table: {}", r.error());
    return {};
  }
  // Stops at the first failure and leaves the replicas before it changed. A repeated call starts
  // again with the first one, so the statement should tolerate an existing table.
  for (const auto& replica : replicas_) {
    log.WithFields({{"table", std::string(table)}, {"replica", Redact(replica)}, {"replicated", replicated},
                    {"engine", std::string(engine)}})
        .Debug("Trying to creating table for replica");
    auto conn = MakeConnection(replica, opts_);
    if (!conn) return conn.error();
    if (auto err = RenameTableIfNeeded(**conn, engine, table); err) {
      log.WithError(err).Error("failed to check and possibly rename table");
      return err;
    }
    if (auto r = (*conn)->Exec(ctx, statement); !r) {
      log.WithError(r.error()).Error("failed to create table at replica");
      return Errorf("create table at replica: {}", r.error());
    }
  }
  return {};
}

// kind serves as the log field's name and as part of the error text, which is all that sets views
// and materialized views apart here. Unlike CreateTable it looks at no existing object, so
// replacing one is up to the statement.
Error Client::CreateViewKind(std::string_view kind, std::string_view view, std::string_view statement) {
  auto log = logger::Log();
  Context ctx;
  const std::string k(kind);
  if (mode_ == "cluster-ddl") {
    log.WithFields({{k, std::string(view)}, {"statement", std::string(statement)}})
        .Debugf("Creating {} with cluster-ddl support", kind);
    if (auto r = conn_->Exec(ctx, statement); !r) return Errorf("create {}: {}", kind, r.error());
    return {};
  }
  const bool replicated = mode_ == "cluster";
  log.WithFields({{k, std::string(view)}, {"replicas", JoinList(RedactedReplicas())}, {"mode", mode_}})
      .Debugf("Trying to create {}", kind);
  if (replicas_.size() > 1) {
    for (const auto& replica : replicas_) {
      log.WithFields({{k, std::string(view)}, {"replica", Redact(replica)}, {"replicated", replicated}})
          .Debugf("Trying to create {} for replica", kind);
      auto conn = MakeConnection(replica, opts_);
      if (!conn) return conn.error();
      if (auto r = (*conn)->Exec(ctx, statement); !r) {
        log.WithError(r.error()).Errorf("failed to create {} at replica", kind);
        return Errorf("create {} at replica: {}", kind, r.error());
      }
    }
    return {};
  }
  log.WithFields({{k, std::string(view)}, {"replicas", JoinList(RedactedReplicas())}, {"replicated", replicated}})
      .Debugf("Trying to create {} for single replica", kind);
  if (auto r = conn_->Exec(ctx, statement); !r) return Errorf("create {}: {}", kind, r.error());
  return {};
}

Error Client::CreateView(std::string_view view, std::string_view statement) {
  return CreateViewKind("view", view, statement);
}

Error Client::CreateMaterializedView(std::string_view view, std::string_view statement) {
  return CreateViewKind("materialized_view", view, statement);
}

Error Client::DropView(std::string_view statement) {
  auto log = logger::Log();
  Context ctx;
  // An empty list, as in "cluster-ddl" mode, and a single replica both use the main connection.
  if (mode_ == "cluster-ddl" || replicas_.size() <= 1) {
    log.WithField("statement", std::string(statement)).Debug("Dropping view");
    if (auto r = conn_->Exec(ctx, statement); !r) return Errorf("drop view: {}", r.error());
    return {};
  }
  log.WithFields({{"replicas", JoinList(RedactedReplicas())}, {"mode", mode_}}).Debug("Trying to drop view");
  for (const auto& replica : replicas_) {
    auto conn = MakeConnection(replica, opts_);
    if (!conn) {
      log.WithField("replicaURL", Redact(replica)).Error("failed to connect to replica");
      return conn.error();
    }
    // As with creation, the first failure ends the loop and the views already dropped stay
    // dropped, so a repeated call needs a statement with IF EXISTS.
    if (auto r = (*conn)->Exec(ctx, statement); !r) {
      log.WithError(r.error()).Error("failed to drop view at replica");
      return Errorf("drop view at replica: {}", r.error());
    }
  }
  return {};
}

Error Client::Insert(const std::vector<std::string>& columns, const std::vector<Value>& values, std::string_view table) {
  const std::string stmt = InsertStatement(columns, table);
  // Keeps the statement up to and including " VALUES", 7 characters, and drops the placeholders
  // after it. This relies on InsertStatement's text containing that word; the search from the end
  // passes over an earlier match in a column name.
  auto prefix = stmt.substr(0, stmt.rfind(" VALUES") + 7);
  std::string row = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) row += ',';
    AppendLiteral(row, values[i]);
  }
  row += ')';
  // Checked before sending, so a mismatch writes nothing.
  if (values.size() != columns.size()) return Errorf("prepare insert statement: {}", NewError("column and value counts differ"));
  if (auto r = conn_->Send(Context(), prefix, row); !r) return Errorf("execute insert statement: {}", r.error());
  return {};
}

// Builds the text of all groups before the first request, so a row with a wrong value count stops
// the call with nothing sent. Items for tables A, B, A give two requests: A with two rows, then B
// with one. No items, no request.
Error Client::BulkInsert(const std::vector<Item>& items) {
  // One group per statement text (table and column list, column order included), in first-seen
  // order; each group is one INSERT request.
  std::map<std::string, size_t> index;
  std::vector<std::pair<std::string, std::string>> groups;  // statement prefix, rows
  for (const auto& item : items) {
    std::string key = InsertStatement(item.Columns, item.TableName);
    // The map gives the position in groups, which keeps the order. For a new key that position is
    // the current size, so the group must be appended right after.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back(key.substr(0, key.rfind(" VALUES") + 7), std::string());
    // Taken anew for each item: emplace_back may move the vector's elements, and a reference kept
    // from an earlier item would dangle.
    auto& rows = groups[it->second].second;
    if (item.Values.size() != item.Columns.size()) {
      return Errorf("bulk insert row: {}", NewError("column and value counts differ"));
    }
    if (!rows.empty()) rows += ',';
    rows += '(';
    for (size_t i = 0; i < item.Values.size(); ++i) {
      if (i) rows += ',';
      AppendLiteral(rows, item.Values[i]);
    }
    rows += ')';
  }
  for (const auto& [stmt, rows] : groups) {
    // Each group is a request of its own with no transaction around them: when the second fails,
    // the rows of the first stay written.
    if (auto r = conn_->Send(Context(), stmt, rows); !r) return Errorf("commit bulk insert batches: {}", r.error());
  }
  return {};
}

// Nothing is left to flush, as the insert methods have sent their rows by the time they return.
Error Client::Close() { return {}; }

bool Client::Unavailable(const Error& err) const { return ServerUnavailable(err); }

// Reads the point count and the two column names out of a column title.
// "largestTriangleThreeBuckets(100)(time_utc, value)" gives 100, "time_utc" and "value". A title
// without the function gives an empty optional, not an error; one that has it in another shape is
// an error.
Result<std::optional<Downsampled>> ParseColumnNamesFromFunc(std::string_view raw) {
  std::string name;
  for (char c : std::string(TrimSpace(raw))) {
    if (c != ' ') name.push_back(c);
  }
  constexpr std::string_view kFunc = "largestTriangleThreeBuckets(";
  if (name.find("largestTriangleThreeBuckets") == std::string::npos) return std::optional<Downsampled>();
  auto close = name.find(')');
  // The title must start with the function, so an expression around it is refused. close marks the
  // end of the first argument list.
  if (!name.starts_with(kFunc) || close == std::string::npos || close < kFunc.size()) {
    return Fail(Errorf("failed to parse number: {}", NewError(fmt::format("invalid function name {}", name))));
  }
  std::string_view num = std::string_view(name).substr(kFunc.size(), close - kFunc.size());
  int64_t n = 0;
  // The whole text between the parentheses must be a number: "100" passes, "100.5" and an empty
  // text do not.
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || p != num.data() + num.size()) {
    return Fail(Errorf("failed to parse number: {}",
                       NewError(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", num))));
  }
  if (n < 1) return Fail(NewError(fmt::format("number is less than 1: {}", name)));
  auto open = name.find('(', close);
  if (open == std::string::npos || name.size() < open + 2) return Fail(NewError(fmt::format("wrong number of columns: {}", name)));
  // Takes what lies between the second opening parenthesis and the title's last character, which
  // is assumed to be the closing one. The list must then hold exactly one comma, so a nested call
  // with two arguments is refused.
  std::string_view cols = std::string_view(name).substr(open + 1, name.size() - open - 2);
  auto comma = cols.find(',');
  if (comma == std::string_view::npos || cols.find(',', comma + 1) != std::string_view::npos) {
    return Fail(NewError(fmt::format("wrong number of columns: {}", name)));
  }
  return std::optional<Downsampled>(Downsampled{n, std::string(cols.substr(0, comma)), std::string(cols.substr(comma + 1))});
}

// Usually gives one object per row. A downsampled series instead arrives as a single cell with a
// list of points, which is unfolded into one object per point: [[1,10],[2,20]] under the names
// time_utc and value gives two objects with those two keys.
Result<std::vector<loose::Object>> ScanRows(const ResultSet& rs) {
  std::vector<loose::Object> out;
  if (rs.Columns.size() == 1) {
    auto ds = ParseColumnNamesFromFunc(rs.Columns[0]);
    if (!ds) return Fail(ds.error());
    if (*ds) {
      for (const auto& row : rs.Rows) {
        const auto* list = row.empty() ? nullptr : row[0].As<std::shared_ptr<loose::List>>();
        if (list == nullptr) return Fail(Errorf("failed to scan values: {}", NewError("not a list of tuples")));
        // The list must have exactly as many points as the title asks for; a longer or shorter one
        // is an error.
        if (static_cast<int64_t>((*list)->size()) != (*ds)->points) {
          return Fail(NewError(fmt::format("wrong number of values: {}", row[0].DefaultText())));
        }
        for (const auto& t : **list) {
          const auto* tuple = t.As<std::shared_ptr<loose::List>>();
          // A point needs its x and y; further members are ignored.
          if (tuple == nullptr || (*tuple)->size() < 2) {
            return Fail(NewError(fmt::format("number of vals is less 2: {}", t.DefaultText())));
          }
          loose::Object o;
          o.Put((*ds)->x, (**tuple)[0]);
          o.Put((*ds)->y, (**tuple)[1]);
          out.push_back(std::move(o));
        }
      }
      return out;
    }
  }
  out.reserve(rs.Rows.size());
  for (const auto& row : rs.Rows) {
    loose::Object o;
    // A row shorter than the column list gives an object without the missing keys.
    for (size_t i = 0; i < rs.Columns.size() && i < row.size(); ++i) o.Put(rs.Columns[i], row[i]);
    out.push_back(std::move(o));
  }
  return out;
}

RowsScanFunc Client::GetRowsScanFunc() const { return ScanRows; }

}  // namespace zc::data::storage::clickhouse
