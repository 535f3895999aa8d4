/*
 * Gives access by name to the protobuf schema linked into the program: its files in dependency
 * order, compressed descriptors, enumeration values, JSON and wire conversion, and HTTP requests
 * made from method annotations. RegisterSchema sorts the files once and keeps the outcome in a
 * shared registry; the file lists and DescriptorOf run it themselves, so callers need no set-up
 * call. The conversions and method lookups go straight to the generated descriptor pool and do not
 * depend on that registration. Compressed descriptors are cached per file for the life of the
 * process.
 */
#include "cloud/bl/schema.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "google/api/annotations.pb.h"

namespace zc::bl {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kSchemaPrefix = "tolvane/bl/";

// Packages whose order is known start in this order; any other package follows them, after the
// packages it imports.
const std::vector<std::string>& KnownPackageOrder() {
  static const std::vector<std::string> order = {
      "tolvane.bl.primitive", "tolvane.bl.errors",   "tolvane.bl.security", "tolvane.bl.auth",
      "tolvane.bl.events",    "tolvane.bl.reroz",    "tolvane.bl.groups",   "tolvane.bl.config",
      "tolvane.bl.logic",     "tolvane.bl.maintenance", "tolvane.bl.tz",    "tolvane.bl.media",
      "tolvane.bl.ptz",       "tolvane.bl.mmexport", "tolvane.bl.settings", "tolvane.bl.archive",
      "tolvane.bl.realtimerecognizer", "tolvane.bl.domain"};
  return order;
}

// Filled inside the call_once of RegisterSchema and read after it, so the readers need no lock.
// When err is set, order and package_of may hold the files placed before the failure; readers must
// check the error first.
struct Registry {
  std::once_flag once;
  zc::Error err;
  std::vector<std::string> order;                 // files in registration order
  std::unordered_map<std::string, std::string> package_of;  // file -> package
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Works in three passes: read the schema files, sort their packages so that imported ones come
// first, then walk the files of each package depth first. The registry is written in the last pass
// alone.
zc::Error DoRegister(Registry& r) {
  // The database holds the encoded descriptors and can list them without building them. The pool
  // builds a file when it is first asked for, which happens near the end of this function.
  pb::DescriptorDatabase* db = pb::DescriptorPool::internal_generated_database();
  std::vector<std::string> names;
  if (!db->FindAllFileNames(&names)) return zc::NewError("schema registry: cannot list the linked schema files");
  std::map<std::string, pb::FileDescriptorProto> protos;  // byte order of names
  for (const auto& n : names) {
    if (!n.starts_with(kSchemaPrefix)) continue;
    pb::FileDescriptorProto fp;
    if (!db->FindFileByName(n, &fp)) return zc::Errorf("schema registry: cannot read {}", n);
    protos.emplace(n, std::move(fp));
  }
  // Packages, each with the packages it imports.
  std::map<std::string, std::set<std::string>> pkg_deps;
  for (const auto& [name, fp] : protos) {
    // Taking the reference creates the entry even for a package without imports. Without that
    // entry the package would be missing from the candidates, and its files would never be
    // registered.
    auto& deps = pkg_deps[fp.package()];
    for (const auto& imp : fp.dependency()) {
      auto it = protos.find(imp);
      // Imports from outside the schema prefix are not in protos and put no constraint on the
      // order. A package must not depend on itself, or it would wait for its own start and look
      // like a cycle.
      if (it != protos.end() && it->second.package() != fp.package()) deps.insert(it->second.package());
    }
  }
  std::vector<std::string> candidates;
  // Known packages with no linked file are dropped here, and the next loop adds the remaining
  // ones, so candidates holds each linked package once. A name listed twice in the known order
  // would keep the sort below from reaching its target size and end in the cycle error.
  for (const auto& p : KnownPackageOrder())
    if (pkg_deps.contains(p)) candidates.push_back(p);
  for (const auto& [p, _] : pkg_deps)
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
  std::vector<std::string> pkg_order;
  std::set<std::string> started;
  while (pkg_order.size() < candidates.size()) {
    bool progressed = false;
    for (const auto& p : candidates) {
      if (started.contains(p)) continue;
      // A package without imports passes at once, as all_of is true for an empty set.
      if (std::all_of(pkg_deps[p].begin(), pkg_deps[p].end(), [&](const std::string& d) { return started.contains(d); })) {
        pkg_order.push_back(p);
        started.insert(p);
        progressed = true;
        // Start again from the front, so that a package made ready by this one goes ahead of later
        // candidates. With candidates A, B, C and A importing B, the order is B, A, C; carrying on
        // with the scan would give B, C, A.
        break;
      }
    }
    // A whole scan that starts nothing means that every package left waits for another one that is
    // left.
    if (!progressed) return zc::NewError("schema registry: the schema packages import one another in a cycle");
  }

  std::set<std::string> done;
  std::set<std::string> active;
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // Held in a std::function so that the lambda can call itself through the captured reference.
  std::function<zc::Error(const std::string&)> reg = [&](const std::string& file) -> zc::Error {
    if (done.contains(file)) return {};
    // Entries are never taken out of active, but finished files return at the done test above. A
    // file found here is therefore still waiting for its own imports, which is a cycle.
    if (!active.insert(file).second) return zc::Errorf("schema registry: import cycle at {}", file);
    const auto& fp = protos.at(file);
    for (const auto& imp : fp.dependency()) {
      auto it = protos.find(imp);
      // Imports from other packages are not followed, because the package order has already placed
      // them earlier.
      if (it == protos.end() || it->second.package() != fp.package()) continue;
      if (auto err = reg(imp); err) return err;
    }
    // This lookup makes the pool build the file, and null means that the build failed.
    if (pool->FindFileByName(file) == nullptr) return zc::Errorf("schema registry: cannot build {}", file);
    done.insert(file);
    // Appended after the recursion, so a file stands behind the files of its package that it
    // imports.
    r.order.push_back(file);
    r.package_of[file] = fp.package();
    return {};
  };
  for (const auto& p : pkg_order) {
    // The map yields names in byte order, so the result does not depend on the order in which the
    // database listed them.
    for (const auto& [name, fp] : protos) {
      if (fp.package() != p) continue;
      if (auto err = reg(name); err) return err;
    }
  }
  return {};
}

const pb::Descriptor* FindMessage(std::string_view name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
}

// The gzip form of each file's descriptor, made once per file.
struct GzipEntry {
  // One flag per file lets compression run outside the lock of the table: threads wait for one
  // another only when they want the same file.
  std::once_flag once;
  std::string bytes;
};

GzipEntry& GzipEntryFor(const std::string& file) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<GzipEntry>> entries;
  // The lock covers the lookup alone. The reference stays good after it is released, because
  // entries are never removed and each lives in its own heap block.
  std::lock_guard lock(mu);
  auto& e = entries[file];
  if (!e) e = std::make_unique<GzipEntry>();
  return *e;
}

std::string GzipOf(const std::string& data) {
  std::string out;
  {
    // The inner scope ends both streams before out is returned, so nothing still writes to the
    // string at that point.
    pb::io::StringOutputStream raw(&out);
    pb::io::GzipOutputStream::Options opts;
    opts.format = pb::io::GzipOutputStream::GZIP;
    pb::io::GzipOutputStream gz(&raw, opts);
    void* buf = nullptr;
    int size = 0;
    size_t pos = 0;
    while (pos < data.size()) {
      if (!gz.Next(&buf, &size)) break;
      size_t n = std::min<size_t>(size, data.size() - pos);
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      // Next hands out a whole buffer, and the unused tail must be given back or its stray bytes
      // would be compressed as data. With 100 bytes left and a buffer of 65536, 65436 are
      // returned.
      if (n < static_cast<size_t>(size)) gz.BackUp(size - static_cast<int>(n));
    }
    gz.Close();
  }
  return out;
}

// The view points into the cached entry, which is not changed or freed after call_once, so callers
// may keep it while the program runs.
std::string_view GzipFor(const pb::FileDescriptor* file) {
  GzipEntry& e = GzipEntryFor(file->name());
  std::call_once(e.once, [&] {
    pb::FileDescriptorProto fp;
    file->CopyTo(&fp);
    // CopyTo leaves the JSON names out, so they need this second call to be part of the compressed
    // descriptor.
    file->CopyJsonNameTo(&fp);
    e.bytes = GzipOf(fp.SerializeAsString());
  });
  return e.bytes;
}

std::vector<int> MessagePath(const pb::Descriptor* d) {
  std::vector<int> path;
  // Climbs from the message to its outermost parent, then reverses. For the first message nested
  // in the third top-level message it collects 0, 2 and returns {2, 0}.
  for (; d != nullptr; d = d->containing_type()) path.push_back(d->index());
  std::reverse(path.begin(), path.end());
  return path;
}

pb::util::JsonPrintOptions PrintOptions(JSONOptions o) {
  pb::util::JsonPrintOptions p;
  p.preserve_proto_field_names = o.proto_names;
  return p;
}

std::string StatusText(const pb::util::Status& st) { return std::string(st.message()); }

// Takes the main pattern and the body of the annotation; additional bindings are not read. A
// method without the annotation, or with no pattern set in it, has no rule.
std::optional<HTTPRule> RuleOf(const pb::MethodDescriptor* m) {
  if (!m->options().HasExtension(google::api::http)) return std::nullopt;
  const auto& rule = m->options().GetExtension(google::api::http);
  HTTPRule r;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: r.verb = "GET"; r.path = rule.get(); break;
    case google::api::HttpRule::kPut: r.verb = "PUT"; r.path = rule.put(); break;
    case google::api::HttpRule::kPost: r.verb = "POST"; r.path = rule.post(); break;
    case google::api::HttpRule::kDelete: r.verb = "DELETE"; r.path = rule.delete_(); break;
    case google::api::HttpRule::kPatch: r.verb = "PATCH"; r.path = rule.patch(); break;
    case google::api::HttpRule::kCustom: r.verb = rule.custom().kind(); r.path = rule.custom().path(); break;
    default: return std::nullopt;
  }
  r.body = rule.body();
  return r;
}

bool IsScalarLike(const pb::Descriptor* d) {
  // Well-known types whose JSON form is a single value.
  static const std::set<std::string> names = {
      "google.protobuf.BoolValue",  "google.protobuf.Int32Value",  "google.protobuf.UInt32Value",
      "google.protobuf.Int64Value", "google.protobuf.UInt64Value", "google.protobuf.FloatValue",
      "google.protobuf.DoubleValue", "google.protobuf.StringValue", "google.protobuf.BytesValue",
      "google.protobuf.Timestamp",  "google.protobuf.Duration",    "google.protobuf.FieldMask"};
  return names.contains(d->full_name());
}

// The query-parameter text of an integer, bool, enumeration or string value.
zc::Result<std::string> JSONScalar(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  auto rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL: return std::string((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // A number that the enumeration does not declare comes out as decimal text, not as an error.
      return EnumName(f->enum_type()->full_name(), v);
    }
    // Bytes fields share this C++ type, but JSONValueText takes them out beforehand because their
    // JSON form is base64.
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    default:
      return zc::Fail(zc::Errorf("query parameter {}: no plain text form", f->name()));
  }
}

// The query-parameter text of one value: its JSON form without the quotes of a JSON string.
// Floating-point numbers, bytes and well-known messages go through the JSON mapping.
zc::Result<std::string> JSONValueText(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  // Bytes are told apart by type(), since cpp_type() is the same for bytes and strings.
  if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_DOUBLE && f->cpp_type() != pb::FieldDescriptor::CPPTYPE_FLOAT &&
      f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE && f->type() != pb::FieldDescriptor::TYPE_BYTES)
    return JSONScalar(m, f, index);
  // Copy the one value into a fresh message of the same type and print that field alone.
  std::unique_ptr<pb::Message> one(m.New());
  const pb::Reflection* r = m.GetReflection();
  const pb::Reflection* w = one->GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = f->is_repeated() ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      if (f->is_repeated()) w->AddDouble(one.get(), f, v); else w->SetDouble(one.get(), f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      float v = f->is_repeated() ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      if (f->is_repeated()) w->AddFloat(one.get(), f, v); else w->SetFloat(one.get(), f, v);
      break;
    }
    // Plain strings have already gone to JSONScalar, so this case copies bytes.
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string v = f->is_repeated() ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->is_repeated()) w->AddString(one.get(), f, v); else w->SetString(one.get(), f, v);
      break;
    }
    default: {
      const pb::Message& v = f->is_repeated() ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      if (f->is_repeated()) w->AddMessage(one.get(), f)->CopyFrom(v); else w->MutableMessage(one.get(), f)->CopyFrom(v);
      break;
    }
  }
  std::string json;
  pb::util::JsonPrintOptions po;
  po.preserve_proto_field_names = true;
  po.always_print_primitive_fields = false;
  if (auto st = pb::util::MessageToJsonString(*one, &json, po); !st.ok())
    return zc::Fail(zc::Errorf("query parameter {}: {}", f->name(), StatusText(st)));
  // json is {"name":VALUE} or {"name":[VALUE]}
  auto colon = json.find(':');
  if (colon == std::string::npos || json.size() < colon + 2) return std::string();
  // Cuts off the key and the closing brace. {"ratio":0.5} has 13 characters with the colon at 8,
  // so 3 characters from 9 on give 0.5. A repeated field leaves [0.5], whose brackets go next.
  std::string v = json.substr(colon + 1, json.size() - colon - 2);
  if (f->is_repeated() && v.size() >= 2 && v.front() == '[') v = v.substr(1, v.size() - 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Appends one pair per value and joins nested names with dots: a field page holding size 5 and a
// repeated ids of 1 and 2 give page.size=5, ids=1, ids=2. Unset fields are not listed and so not
// sent. After an error, out may hold the pairs made so far.
zc::Error AppendQuery(const pb::Message& m, const std::string& prefix,
                      std::vector<std::pair<std::string, std::string>>& out) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);  // set fields, in number order
  for (const auto* f : fields) {
    std::string name = prefix.empty() ? f->name() : prefix + "." + f->name();
    // Must come before the message test: reflection shows a map as a repeated message, which would
    // be refused there with a less exact text.
    if (f->is_map()) return zc::Errorf("map field {} cannot be sent as a query parameter", name);
    // A wrapper, timestamp, duration or field mask becomes one parameter; other messages are
    // opened up field by field.
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !IsScalarLike(f->message_type())) {
      if (f->is_repeated()) return zc::Errorf("repeated message field {} cannot be sent as a query parameter", name);
      if (auto err = AppendQuery(r->GetMessage(m, f), name, out); err) return err;
      continue;
    }
    int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      auto v = JSONValueText(m, f, i);
      if (!v) return v.error();
      out.emplace_back(name, std::move(*v));
    }
  }
  return {};
}

// A declared field number among the unrecognised fields means the input gave that field a wire
// type that does not fit it.
zc::Error CheckWireTypes(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::UnknownFieldSet& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const pb::FieldDescriptor* f = d->FindFieldByNumber(unknown.field(i).number());
    // A number that the message does not declare is let through, so input with fields from a newer
    // schema still decodes.
    if (f != nullptr)
      return zc::Errorf("decode {}: field {} ({}) has a wire type that does not fit its type", d->full_name(),
                        f->name(), f->number());
  }
  // Each nested message keeps its own set of unrecognised fields, so the check has to go down into
  // all that are present, map entries included.
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i)
        if (auto err = CheckWireTypes(r->GetRepeatedMessage(m, f, i)); err) return err;
    } else if (auto err = CheckWireTypes(r->GetMessage(m, f)); err) {
      return err;
    }
  }
  return {};
}

}  // namespace

// The parser accepts a field with the wrong wire type and sets it aside as unrecognised, so a
// successful parse is followed by CheckWireTypes. On an error from either step the message may be
// partly filled and should not be used.
zc::Error Decode(std::string_view wire, pb::Message* message) {
  message->Clear();
  // ParseFromArray takes its size as an int, so a larger one must be refused before the cast.
  if (wire.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return zc::Errorf("decode {}: input too large", message->GetTypeName());
  if (!message->ParseFromArray(wire.data(), static_cast<int>(wire.size())))
    return zc::Errorf("decode {}: malformed wire data", message->GetTypeName());
  return CheckWireTypes(*message);
}

zc::Error RegisterSchema() {
  Registry& r = TheRegistry();
  // The first outcome is final: a failure is kept and returned to later callers without another
  // try. Threads that arrive during the first run wait for it.
  std::call_once(r.once, [&] { r.err = DoRegister(r); });
  return r.err;
}

std::vector<std::string> RegisteredFiles() {
  // A failed registration gives an empty list; the reason is available from RegisterSchema.
  if (RegisterSchema()) return {};
  return TheRegistry().order;
}

std::vector<std::string> RegistrationOrder(std::string_view package) {
  std::vector<std::string> out;
  if (RegisterSchema()) return out;
  const Registry& r = TheRegistry();
  for (const auto& f : r.order)
    if (r.package_of.at(f) == package) out.push_back(f);
  return out;
}

// Looks in the whole pool, so a linked type from outside the schema prefix is found too, although
// its file is not in the registration order.
zc::Result<CompressedDescriptor> DescriptorOf(std::string_view full_name) {
  if (auto err = RegisterSchema(); err) return zc::Fail(err);
  const auto* pool = pb::DescriptorPool::generated_pool();
  std::string name(full_name);
  if (const pb::Descriptor* d = pool->FindMessageTypeByName(name)) {
    return CompressedDescriptor{GzipFor(d->file()), MessagePath(d)};
  }
  if (const pb::EnumDescriptor* e = pool->FindEnumTypeByName(name)) {
    // The path leads through the enclosing messages and ends with the index of the enumeration in
    // its direct parent. The second enumeration inside the first message is {0, 1}; a top-level
    // one has its index alone.
    std::vector<int> path;
    if (e->containing_type() != nullptr) path = MessagePath(e->containing_type());
    path.push_back(e->index());
    return CompressedDescriptor{GzipFor(e->file()), std::move(path)};
  }
  return zc::Fail(zc::Errorf("unknown schema type {}", full_name));
}

// Cannot fail: an unknown enumeration or number gives the decimal text, such as "7". EnumNumber
// accepts declared names alone, so that text does not convert back.
std::string EnumName(std::string_view enum_full_name, int32_t number) {
  const auto* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(enum_full_name));
  if (e != nullptr) {
    if (const auto* v = e->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

zc::Result<int32_t> EnumNumber(std::string_view enum_full_name, std::string_view name) {
  const auto* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(enum_full_name));
  if (e == nullptr) return zc::Fail(zc::Errorf("unknown enumeration {}", enum_full_name));
  const auto* v = e->FindValueByName(std::string(name));
  if (v == nullptr) return zc::Fail(zc::Errorf("enumeration {} has no value {}", enum_full_name, name));
  return v->number();
}

zc::Result<std::string> ToJSON(const pb::Message& message, JSONOptions options) {
  std::string out;
  if (auto st = pb::util::MessageToJsonString(message, &out, PrintOptions(options)); !st.ok())
    return zc::Fail(zc::Errorf("JSON form of {}: {}", message.GetTypeName(), StatusText(st)));
  return out;
}

zc::Error FromJSON(std::string_view json, pb::Message* message) {
  message->Clear();
  pb::util::JsonParseOptions po;
  // A misspelt or undeclared member makes the parse fail instead of being dropped silently.
  po.ignore_unknown_fields = false;
  if (auto st = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), message, po); !st.ok())
    return zc::Errorf("parse JSON as {}: {}", message->GetTypeName(), StatusText(st));
  return {};
}

namespace {
zc::Result<std::unique_ptr<pb::Message>> NewMessage(std::string_view type) {
  const pb::Descriptor* d = FindMessage(type);
  if (d == nullptr) return zc::Fail(zc::Errorf("unknown schema message {}", type));
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  if (proto == nullptr) return zc::Fail(zc::Errorf("no generated type for {}", type));
  // The prototype belongs to the factory; New makes a separate, empty message that the caller
  // owns.
  return std::unique_ptr<pb::Message>(proto->New());
}
}  // namespace

zc::Result<std::string> WireToJSON(std::string_view type, std::string_view wire, JSONOptions options) {
  auto m = NewMessage(type);
  if (!m) return zc::Fail(m.error());
  if (auto err = Decode(wire, m->get()); err) return zc::Fail(err);
  // Unrecognised fields that Decode let through have no name and do not appear in the JSON.
  return ToJSON(**m, options);
}

zc::Result<std::string> JSONToWire(std::string_view type, std::string_view json) {
  auto m = NewMessage(type);
  if (!m) return zc::Fail(m.error());
  if (auto err = FromJSON(json, m->get()); err) return zc::Fail(err);
  std::string out;
  if (!(*m)->SerializeToString(&out)) return zc::Fail(zc::Errorf("encode {}", type));
  return out;
}

std::string FullMethodName(std::string_view service_full_name, std::string_view method) {
  std::string out;
  // The 2 is for the two slashes: service "a.B" and method "C" make "/a.B/C", 3 + 1 + 2 = 6
  // characters.
  out.reserve(service_full_name.size() + method.size() + 2);
  out += '/';
  out += service_full_name;
  out += '/';
  out += method;
  return out;
}

// Takes both the slashed and the dotted form. For "/a.B/C" the second slash is at 4, so the parts
// "a.B" and "C" become "a.B.C" for the pool.
zc::Result<MethodInfo> FindMethod(std::string_view name) {
  std::string dotted;
  if (name.starts_with('/')) {
    auto slash = name.find('/', 1);
    if (slash == std::string_view::npos) return zc::Fail(zc::Errorf("malformed method name {}", name));
    dotted = std::string(name.substr(1, slash - 1)) + "." + std::string(name.substr(slash + 1));
  } else {
    dotted = std::string(name);
  }
  const pb::MethodDescriptor* m = pb::DescriptorPool::generated_pool()->FindMethodByName(dotted);
  if (m == nullptr) return zc::Fail(zc::Errorf("unknown method {}", name));
  MethodInfo info;
  // Both names are rebuilt from the descriptor, so the result is the same whichever form was
  // passed in.
  info.full_name = FullMethodName(m->service()->full_name(), m->name());
  info.dotted_name = m->full_name();
  info.request_type = m->input_type()->full_name();
  info.response_type = m->output_type()->full_name();
  info.client_streaming = m->client_streaming();
  info.server_streaming = m->server_streaming();
  info.deprecated = m->options().deprecated();
  info.http = RuleOf(m);
  return info;
}

// The body of the rule decides where the fields go: "*" puts the whole message into a JSON body
// and leaves the query empty, no body sends the set fields as query parameters, and a single named
// field is refused.
zc::Result<HTTPRequest> BuildHTTPRequest(std::string_view method, const pb::Message& request) {
  auto info = FindMethod(method);
  if (!info) return zc::Fail(info.error());
  if (!info->http) return zc::Fail(zc::Errorf("method {} has no HTTP binding", info->dotted_name));
  // Types are compared by full name. Without this test, a message of another type would be encoded
  // under the path of this method.
  if (request.GetDescriptor()->full_name() != info->request_type)
    return zc::Fail(zc::Errorf("method {} takes {}, not {}", info->dotted_name, info->request_type,
                               request.GetDescriptor()->full_name()));
  HTTPRequest out;
  out.verb = info->http->verb;
  out.path = info->http->path;
  if (info->http->body == "*") {
    auto body = ToJSON(request);
    if (!body) return zc::Fail(body.error());
    out.body = std::move(*body);
  } else if (!info->http->body.empty()) {
    return zc::Fail(zc::Errorf("method {}: partial HTTP bodies are not supported", info->dotted_name));
  } else if (auto err = AppendQuery(request, "", out.query); err) {
    return zc::Fail(err);
  }
  return out;
}

}  // namespace zc::bl
