/*
 * Turns a query model into rows: Prepare renders the statement and refuses what the store could
 * not take, the client rewrites the placeholders, its connection runs the text with the arguments,
 * and the scan function converts the results. Exec returns one whole result, while Scan and Stream
 * share Read, which hands converted pieces to a sink. Failures keep three kinds apart:
 * StatementError for a query refused before it is sent, QueryError with a readable preview when
 * the dialect has a message for the store's error, and a plain wrapped error otherwise. The
 * latest-events statement is built here as text and bypasses Prepare.
 */
#include "data/engine/runner.h"

#include <fmt/format.h>

#include "common/loosejson/cast.h"
#include "data/logger/logger.h"

namespace zc::data::engine {
namespace {

// The arguments as a JSON list for the log.
log::RawJSON ValuesJSON(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    loose::JSONWriting how;
    // A value that cannot be written as JSON is logged as null, so a failure here never stops the
    // query being logged.
    if (loose::AppendJSON(out, args[i], how)) out += "null";
  }
  out += ']';
  return log::RawJSON{std::move(out)};
}

// Appends one argument as a reader would expect it in SQL: numbers and booleans bare, texts, bytes
// and times in single quotes. This is display text; Exec and Read send the placeholders and the
// argument list instead.
void AppendPreviewValue(std::string& out, const Value& in) {
  const Value v = cast::indirect(in);
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_integral_v<X>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_floating_point_v<X>) {
          // Fixed notation with six decimals: 0.5 shows as 0.500000 and 0.0000001 as 0.000000, so
          // a preview can show less precision than the value that was sent.
          out += fmt::format("{:f}", x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          out += '\'';
          out += x;
          out += '\'';
        } else if constexpr (std::is_same_v<X, loose::Bytes>) {
          out += '\'';
          out.append(reinterpret_cast<const char*>(x.data()), x.size());
          out += '\'';
        } else if constexpr (std::is_same_v<X, loose::DateTime>) {
          // The civil time is taken at the value's own offset, but neither that offset nor any
          // fraction of a second is printed.
          const auto c = x.instant.Civil(x.offset_seconds);
          out += fmt::format("'{:04}-{:02}-{:02} {:02}:{:02}:{:02}'", c.year, c.month, c.day, c.hour, c.minute, c.second);
        } else {
          // Kinds without a branch above use the value's default text, unquoted.
          out += v.DefaultText();
        }
      },
      v.Get());
}

}  // namespace

// Fills the placeholders in order in a single pass. Inserted values are not scanned again, so a
// "?" inside one takes no argument: "a=? AND b=?" with 5 and "x?" gives "a=5 AND b='x?'". Once the
// arguments run out, further "?" stay as they are; surplus arguments are ignored.
std::string PreviewText(std::string_view text, const Args& args) {
  std::string out;
  out.reserve(text.size() + 16 * args.size());
  size_t next = 0;
  for (char c : text) {
    if (c == '?' && next < args.size()) {
      AppendPreviewValue(out, args[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

// Builds one SELECT per event table, joined by UNION ALL, each with its own "?" for the domain, so
// the caller must bind the domain once per table. ClickHouse reads the latest_..._time relation,
// where maxMerge combines stored aggregate states into the final maximum; the other dialects
// compute MAX over the event table itself. The rows do not tell which table they came from.
std::string LatestEventsTimeStatement(Dialect dialect) {
  std::string out;
  const auto& tables = storage::EventTables();
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string& table = tables[i];
    if (i) out += "\nUNION ALL\n";
    switch (dialect) {
      case Dialect::ClickHouse:
        out += fmt::format(
            "\n\t\t\tSELECT\n\t\t\t\tdomain__id,\n\t\t\t\ttype,\n\t\t\t\tmaxMerge(latest_event_time_utc) AS "
            "latest_event_time_utc\n\t\t\tFROM latest_{}_time\n\t\t\tWHERE domain__id = ?\n\t\t\tGROUP BY\n\t\t\t\t"
            "domain__id,\n\t\t\t\ttype",
            table);
        break;
      case Dialect::Postgres:
      case Dialect::Timescale:
        out += fmt::format(
            "\n\t\t\tSELECT\n\t\t\t\tdomain__id,\n\t\t\t\ttype,\n\t\t\t\tMAX(time_utc) AS latest_event_time_utc\n\t\t\t"
            "FROM {}\n\t\t\tWHERE domain__id = ?\n\t\t\tGROUP BY\n\t\t\t\tdomain__id,\n\t\t\t\ttype",
            table);
        break;
      default: break;
    }
  }
  return out;
}

QueryEngine::QueryEngine(std::shared_ptr<storage::EventsStorageClient> client,
                         std::shared_ptr<const DialectQueryBuilder> builder, storage::RowsScanFunc scan)
    : client_(std::move(client)), builder_(std::move(builder)), scan_(std::move(scan)) {}

Result<std::shared_ptr<QueryEngine>> QueryEngine::New(std::shared_ptr<storage::EventsStorageClient> client,
                                                      Dialect dialect) {
  auto builder = BuilderForDialect(dialect);
  if (!builder) return Fail(builder.error());
  // Fetched before the client is moved into the engine below, since the local pointer is empty
  // afterwards.
  auto scan = client->GetRowsScanFunc();
  return std::make_shared<QueryEngine>(std::move(client), std::move(*builder), std::move(scan));
}

// The common gate of Exec, Read and GetQueryPreview. Rendering errors and the limits below all
// come back as StatementError, which lets a caller tell a bad query from a failing store. No
// downsampling is passed to the rendering.
Result<Statement> QueryEngine::Prepare(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                       const SQLStatementBuilder& statement) const {
  auto s = statement.ToSQL(*builder_, tables, descriptors, nullptr);
  if (!s) return Fail(Error(std::make_shared<StatementError>(s.error())));
  // PostgreSQL's protocol counts a statement's values in 16 bits: more of them (a clause listing
  // tens of thousands) is the query's fault, not the store's.
  if (builder_->GetDialect() != Dialect::ClickHouse && s->args.size() > kMaxStatementValues) {
    return Fail(Error(std::make_shared<StatementError>(
        NewError(fmt::format("too many values in one query: at most {}", kMaxStatementValues)))));
  }
  // No PostgreSQL text holds a NUL byte, and its protocol would end the value there: a text that
  // holds one is refused rather than compared cut short.
  if (builder_->GetDialect() != Dialect::ClickHouse) {
    for (const auto& a : s->args) {
      const Value v = cast::indirect(a);
      if (const auto* text = v.As<std::string>(); text && text->find('\0') != std::string::npos) {
        return Fail(Error(std::make_shared<StatementError>(
            NewError("a text value holds a NUL byte, which PostgreSQL cannot store"))));
      }
    }
  }
  return s;
}

Result<Statement> QueryEngine::GetQueryPreview(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                               const SQLStatementBuilder& statement) const {
  auto s = Prepare(tables, descriptors, statement);
  if (!s) return Fail(s.error());
  // Braced initialisation evaluates left to right, so the preview reads the arguments before they
  // are moved out. The order of the two members matters.
  return Statement{PreviewText(s->text, s->args), std::move(s->args)};
}

Result<Rows> QueryEngine::Exec(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                               const SQLStatementBuilder& statement, const Context& ctx) const {
  auto s = Prepare(tables, descriptors, statement);
  if (!s) return Fail(s.error());
  const std::string text = client_->SetVarsPlaceholders(s->text, static_cast<int>(s->args.size()));
  // The level is checked first so that the arguments are turned into JSON only when the entry will
  // be written.
  if (auto log = logger::Log(); log.Enabled(log::Level::Debug)) {
    log.WithFields({{"text", text}, {"values", ValuesJSON(s->args)}}).Debug("trying to execute query");
  }
  auto rs = client_->GetConnection()->Query(ctx, text, s->args);
  if (!rs) {
    if (auto message = builder_->GetErrorMessage(rs.error())) {
      // Renders the statement again to get its "?" form with the values filled in. Should that
      // fail, its error is returned in place of the store's.
      auto preview = GetQueryPreview(tables, descriptors, statement);
      if (!preview) return Fail(preview.error());
      return Fail(Error(std::make_shared<QueryError>(std::move(preview->text), std::move(*message))));
    }
    return Fail(Errorf("execute query: {}", rs.error()));
  }
  return scan_(*rs);
}

// The form without real streaming: the whole result is read first and the sink is called once with
// it, even when it holds no rows. The chunk size is ignored, and the sink is not called if the
// query fails.
Error Engine::Stream(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                     const SQLStatementBuilder& statement, size_t, const std::function<Error(Rows&)>& sink,
                     const Context& ctx) const {
  auto rows = Exec(tables, descriptors, statement, ctx);
  if (!rows) return rows.error();
  return sink(*rows);
}

Error Engine::Scan(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                   const SQLStatementBuilder& statement, size_t, const std::function<Error(Rows&)>& sink,
                   const Context& ctx) const {
  auto rows = Exec(tables, descriptors, statement, ctx);
  if (!rows) return rows.error();
  return sink(*rows);
}

Error QueryEngine::Scan(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                        const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
                        const Context& ctx) const {
  // Without a cursor, Read uses QueryRows; Stream passes true and gets QueryStream.
  return Read(tables, descriptors, statement, chunk, sink, ctx, false);
}

Error QueryEngine::Stream(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                          const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
                          const Context& ctx) const {
  return Read(tables, descriptors, statement, chunk, sink, ctx, true);
}

// The sink may already have taken earlier pieces when an error comes back, so a caller must not
// treat what it received as complete until this returns no error.
Error QueryEngine::Read(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                        const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
                        const Context& ctx, bool cursor) const {
  auto s = Prepare(tables, descriptors, statement);
  if (!s) return s.error();
  const std::string text = client_->SetVarsPlaceholders(s->text, static_cast<int>(s->args.size()));
  if (auto log = logger::Log(); log.Enabled(log::Level::Debug)) {
    log.WithFields({{"text", text}, {"values", ValuesJSON(s->args)}}).Debug("trying to execute query");
  }
  // The sink's own error goes back unchanged; only the store's are read as the server's refusal.
  Error refused_by_sink;
  const auto piece = [&](const storage::ResultSet& rs) -> Error {
    auto rows = scan_(rs);
    if (!rows) return rows.error();
    // Kept outside the lambda so that, after the read ends, the returned error can be compared
    // with the sink's. A failure of scan_ is not recorded here and is handled like one from the
    // store.
    refused_by_sink = sink(*rows);
    return refused_by_sink;
  };
  auto conn = client_->GetConnection();
  auto err = cursor ? conn->QueryStream(ctx, text, s->args, chunk, piece) : conn->QueryRows(ctx, text, s->args, chunk, piece);
  if (!err) return {};
  if (refused_by_sink && err == refused_by_sink) return err;
  if (auto message = builder_->GetErrorMessage(err)) {
    auto preview = GetQueryPreview(tables, descriptors, statement);
    if (!preview) return preview.error();
    return Error(std::make_shared<QueryError>(std::move(preview->text), std::move(*message)));
  }
  return Errorf("execute query: {}", err);
}

Result<Rows> QueryEngine::GetLatestEventsTime(int64_t domain, const Context& ctx) const {
  constexpr int kParts = 7;
  const std::string text = client_->SetVarsPlaceholders(LatestEventsTimeStatement(builder_->GetDialect()), kParts);
  // One copy of the domain for each "?" of the statement; kParts has to equal the number of tables
  // in storage::EventTables().
  const Args args(kParts, Value(domain));
  if (auto log = logger::Log(); log.Enabled(log::Level::Debug)) {
    log.WithFields({{"text", text}, {"values", ValuesJSON(args)}}).Debug("Executing latest events time query");
  }
  auto rs = client_->GetConnection()->Query(ctx, text, args);
  if (!rs) return Fail(Errorf("execute latest events time query: {}", rs.error()));
  return scan_(*rs);
}

}  // namespace zc::data::engine
