// The whole shape of the VMS API schema as VMS servers see it, pinned file by file: packages,
// imports, messages with their fields (number, name, label, type, oneof, JSON name, deprecation),
// reserved numbers and names, enumerations with their values, and services with their methods,
// streaming kinds and HTTP rules. The VMS servers are built from their own copies of these
// definitions, and every other test here encodes with ours on both sides, so an edit that
// renumbers, retypes or renames anything would pass them all and still break every site.
//
// tests/cloud/bl/golden/shape.txt holds one digest of that shape per file, taken from shapes that
// were checked field by field against what the VMS servers declare (written anew when
// ZC_UPDATE_GOLDEN is set). A new digest is a change of what the sites speak: the failing test
// prints the file's new shape, to be checked the same way before the digest is renewed.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "cloud/bl/schema.h"

namespace {

namespace pb = google::protobuf;

// The JSON name that the standard mapping gives a declared name.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

std::string TypeText(const pb::FieldDescriptor* f) {
  if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) return f->message_type()->full_name();
  if (f->type() == pb::FieldDescriptor::TYPE_ENUM) return f->enum_type()->full_name();
  return f->type_name();  // "int32", "fixed64", "bytes", ...
}

void RenderEnum(const pb::EnumDescriptor* e, std::string& out) {
  out += "enum " + e->full_name() + (e->options().deprecated() ? " deprecated" : "") + "\n";
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    out += "  value " + v->name() + " " + std::to_string(v->number());
    out += v->options().deprecated() ? " deprecated\n" : "\n";
  }
  for (int i = 0; i < e->reserved_range_count(); ++i) {
    const auto* r = e->reserved_range(i);  // inclusive
    out += "  reserved " + std::to_string(r->start) + " to " + std::to_string(r->end) + "\n";
  }
  for (int i = 0; i < e->reserved_name_count(); ++i) out += "  reserved name " + e->reserved_name(i) + "\n";
}

void RenderMessage(const pb::Descriptor* d, std::string& out) {
  if (d->options().map_entry()) return;  // shown as its map field
  out += "message " + d->full_name() + (d->options().deprecated() ? " deprecated" : "") + "\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    std::string line = "  field " + std::to_string(f->number()) + " " + f->name() + " ";
    if (f->is_map()) {
      line += "map<" + TypeText(f->message_type()->map_key()) + ", " + TypeText(f->message_type()->map_value()) + ">";
    } else {
      if (f->is_repeated()) line += "repeated ";
      if (f->has_optional_keyword()) line += "optional ";
      line += TypeText(f);
    }
    if (f->real_containing_oneof() != nullptr) line += " oneof " + f->real_containing_oneof()->name();
    if (f->json_name() != LowerCamel(f->name())) line += " json " + f->json_name();
    if (f->options().has_packed()) line += f->options().packed() ? " packed" : " unpacked";
    if (f->options().deprecated()) line += " deprecated";
    out += line + "\n";
  }
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    const auto* r = d->reserved_range(i);  // end exclusive
    out += "  reserved " + std::to_string(r->start) + " to " + std::to_string(r->end - 1) + "\n";
  }
  for (int i = 0; i < d->reserved_name_count(); ++i) out += "  reserved name " + d->reserved_name(i) + "\n";
  for (int i = 0; i < d->enum_type_count(); ++i) RenderEnum(d->enum_type(i), out);
  for (int i = 0; i < d->nested_type_count(); ++i) RenderMessage(d->nested_type(i), out);
}

void RenderService(const pb::ServiceDescriptor* s, std::string& out) {
  out += "service " + s->full_name() + "\n";
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    auto info = zc::bl::FindMethod(m->full_name());
    ASSERT_TRUE(info.has_value()) << m->full_name();
    std::string line = "  method " + m->name() + " " + info->request_type + " " + info->response_type;
    if (info->client_streaming) line += " client-stream";
    if (info->server_streaming) line += " server-stream";
    if (info->deprecated) line += " deprecated";
    if (info->http) {
      line += " " + info->http->verb + " \"" + info->http->path + "\"";
      if (!info->http->body.empty()) line += " body \"" + info->http->body + "\"";
    }
    out += line + "\n";
  }
}

// The shape of one schema file, a line per file, import, type, field, value and method.
std::string RenderFile(const pb::FileDescriptor* file) {
  std::string out = "file " + file->name() + " package " + file->package() + " " +
                    pb::FileDescriptor::SyntaxName(file->syntax()) + "\n";
  for (int i = 0; i < file->dependency_count(); ++i) out += "  import " + file->dependency(i)->name() + "\n";
  for (int i = 0; i < file->enum_type_count(); ++i) RenderEnum(file->enum_type(i), out);
  for (int i = 0; i < file->message_type_count(); ++i) RenderMessage(file->message_type(i), out);
  for (int i = 0; i < file->service_count(); ++i) RenderService(file->service(i), out);
  return out;
}

// FNV-1a, 64 bits: a change detector, not a defence against a chosen collision.
std::string Digest(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

TEST(SchemaShape, EveryFileKeepsItsGoldenShape) {
  ASSERT_FALSE(zc::bl::RegisterSchema());
  std::vector<std::string> names = zc::bl::RegisteredFiles();
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> shapes;
  std::string digests;
  for (const auto& name : names) {
    const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    if (!file->package().starts_with("tolvane.bl.")) continue;  // the HTTP annotation's own files
    shapes[name] = RenderFile(file);
    digests += name + " " + Digest(shapes[name]) + "\n";
  }
  const std::string path = std::string(ZC_SOURCE_DIR) + "/tests/cloud/bl/golden/shape.txt";
  if (std::getenv("ZC_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << digests;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::map<std::string, std::string> golden;
  for (std::string name, digest; in >> name >> digest;) golden[name] = digest;

  EXPECT_EQ(shapes.size(), 63u);
  for (const auto& [name, shape] : shapes) {
    auto it = golden.find(name);
    if (it == golden.end()) {
      ADD_FAILURE() << name << " is not in " << path << "; its shape:\n" << shape;
    } else if (it->second != Digest(shape)) {
      ADD_FAILURE() << name << " no longer has the shape that " << path << " pins; it is now:\n" << shape;
    }
  }
  for (const auto& [name, digest] : golden) EXPECT_TRUE(shapes.contains(name)) << name << " is gone from the schema";
}

}  // namespace
