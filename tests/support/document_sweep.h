// A walk over every operation of a served OpenAPI document with hostile requests made from its
// schemas, and the run of those requests against a started program: the one walker of the sweeps
// of every document (the back end's v3, v1, zc and zn APIs, the uploader's, the configuration
// sync's and zarnexdata's), with hostile values and with another tenant's ids.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/openapi/schema.h"

namespace zc::testing::sweep {

// One parameter of an operation: its name, where it goes ("path", "query", "header") and the
// type its schema gives ("integer", "string", ...; "string" when it gives none).
struct Param {
  std::string name, in, type;
  bool required = false;
  std::string plausible;  // an ordinary value: its example, its enum's first, else one of its type
};

// A member of a JSON body that names a thing by its id (its name ends in "id" or "ids").
struct IdMember {
  std::string name, type;  // type: "integer", "string", "array" (of integers) or "array-string"
};

// One operation of the document.
struct Operation {
  std::string id;      // its operationId, else its path
  std::string method;  // upper case
  std::string path;    // the template under the document's base, "/users/{id}"
  std::string security;  // the first scheme of its first requirement; "" when it takes none
  std::vector<Param> params;
  bool takes_body = false;
  bool json_schema = false;  // its body has an application/json schema
  std::string content_type;  // the first content type of its body
  std::string consumes;      // Swagger 2.0: the first type the operation consumes, when it names one
  std::vector<std::string> hostile_bodies;  // made from the schema, or the kinds that apply without one
  std::vector<IdMember> id_members;         // the id members of the top level of its JSON body
  std::string plausible_body;               // a body of the schema's shape with ordinary values
  std::set<std::string> required_members;   // the members its JSON body's schema requires
  size_t max_body_bytes = 0;                // its x-zc-max-body-bytes; 0: the program's own limit
  bool answers_over_limit = false;          // x-zc-answers-over-limit: its handler answers such a body
  // What the document says it answers, by status ("200", "4XX", "default"): the content types
  // (none: no body) and the schema of each (JSON text; none where it gives none).
  struct Answer {
    std::vector<std::string> content_types;
    std::map<std::string, std::string> schemas;
  };
  std::map<std::string, Answer> answers;
};

// The operations of a document (JSON text) and the base path its first server names.
struct Walk {
  std::string base;
  std::vector<Operation> ops;
  std::shared_ptr<const openapi::swagger::BodySchemas> schemas;  // the document's, for the answers
};
Walk Operations(std::string_view document_json, std::string base_override = "");

// One request to send.
struct Request {
  std::string method, target, content_type, body;
  std::string Shown() const;  // for the test's output, the body cut short
};

// The requests with hostile values of an operation: path parameters of the wrong type and with
// NUL and invalid UTF-8, each query parameter with its type's hostile texts, the hostile bodies.
std::vector<Request> HostileRequests(const Walk& w, const Operation& op);

// The candidates of another tenant's ids for a parameter or member by its name, the path segment
// before it ("/users/{id}" gives "users") and its type; none when it names no id.
using IdSource =
    std::function<std::vector<std::string>(const std::string& name, const std::string& segment, const std::string& type)>;

// The requests of an operation that names things by id, with the other tenant's ids in every id
// slot (path, query, body); none when the operation takes no id.
std::vector<Request> ForeignRequests(const Walk& w, const Operation& op, const IdSource& ids);

// The request of an operation whose JSON body holds lists of ids, with each such list holding
// the caller's own ids first and the other tenant's after them (a check made on one id of a list
// must be made on each), and every other id slot filled with the caller's own; none when the body
// holds no list of ids.
std::vector<Request> MixedListRequests(const Walk& w, const Operation& op, const IdSource& own, const IdSource& foreign);

// The legal request of an operation, as a client sends it: the path's ids from ids where it
// names one (else ids that do not exist), the required query parameters with ordinary values, the
// plausible body with ids from ids in its id members.
Request LegalRequest(const Walk& w, const Operation& op, const IdSource& ids);

// What the run of one request gave.
struct Record {
  std::string op, request;
  int status = 0;  // 0: no answer (the connection failed)
  std::string content_type;  // of the answer, as sent
  bool retry_after = false;  // the answer has a Retry-After
  std::string body;
  bool changed = false;     // the fingerprint before and after differ
  std::string what_changed; // when it did: the tables whose parts differ ('|'-separated)
  std::string leaked;       // a marker the answer holds
};

struct Settings {
  int port = 0;
  // The headers of a request of the operation ("Name: value\r\n" lines).
  std::function<std::string(const Operation&)> auth;
  // A text of the state a request must not change (row counts, row hashes); none: not compared.
  std::function<std::string()> fingerprint;
  bool fingerprint_reads = false;  // compare around GETs too
  // Wait before each compared request until the fingerprint stays the same for 20 ms: for a
  // program whose own work in the background changes the rows.
  bool settle = false;
  std::vector<std::string> markers;  // texts no answer may hold
};

// The tally of a run: requests sent and answers by status class.
struct Tally {
  int sent = 0;
  std::map<int, int> by_class;  // 2, 3, 4, 5; 0 for no answer
  int changed = 0, leaked = 0;
  std::string Line() const;
};

// Sends each request on a fresh connection; records every answer.
std::vector<Record> Run(const Settings& s, const Operation& op, const std::vector<Request>& requests, Tally& tally);

// Where an answer differs from what the document says of the operation, one text each: no answer;
// a 5xx (but a 503 with Retry-After, and a 501 the document lists); a status it does not list
// (its default stands for the others, but for a success where it lists another); a content type
// it does not give for the status, or a success's body where it gives none; a JSON body its
// schema refuses.
std::vector<std::string> AnswerMismatches(const Walk& w, const Operation& op, const Record& r);

// The fingerprint once it has read the same for `quiet` (read every 20 ms), or its last reading
// when it still moves after `limit`: for a program whose own work in the background writes rows.
std::string Settled(const std::function<std::string()>& fingerprint, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds limit);

// A text of the rows of every table of the database at url (row counts and hashes), but those
// whose names match one of the LIKE patterns of skip: what a refused request must leave as it was.
std::function<std::string()> DatabaseRows(const std::string& url, std::vector<std::string> skip = {});

// The body of a request cut for the output.
std::string Cut(std::string_view text, size_t n = 300);

}  // namespace zc::testing::sweep
