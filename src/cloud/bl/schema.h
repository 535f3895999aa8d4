#pragma once

// Runtime helpers over the VMS API schema (packages tolvane.bl.*): registration of the schema
// files linked into the program, compressed descriptors with index paths, enumeration names,
// the JSON mapping and the HTTP bindings of the services' methods.
//
// The generated message headers stay out of this header: callers that hold a generated type
// include its header (for example "tolvane/bl/security/GlobalPermissions.pb.h") themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zc::bl {

// Registers every schema file of the packages linked into the program, once per process: packages
// after the packages they import; within a package, files in byte order of their names, each
// after the files of its own package that it imports. Later calls return at once. Safe to call
// from several threads; the first call does the work and the others wait for it.
zc::Error RegisterSchema();

// Every registered schema file, in the order in which registration completed them.
std::vector<std::string> RegisteredFiles();

// The registered files of one package ("tolvane.bl.security"), in registration order.
std::vector<std::string> RegistrationOrder(std::string_view package);

// The gzip form (RFC 1952) of the serialised descriptor of the file that declares a message or an
// enumeration, with the type's index path in that file. The bytes are made once per file; every
// call returns a view of the same bytes, valid for the life of the process.
struct CompressedDescriptor {
  std::string_view gzip;
  std::vector<int> path;
};
zc::Result<CompressedDescriptor> DescriptorOf(std::string_view full_name);

// The name of the value with `number` in the enumeration `enum_full_name`; a number that the
// enumeration does not list renders as its decimal digits. An unknown enumeration renders the
// digits as well.
std::string EnumName(std::string_view enum_full_name, int32_t number);

// The number of the value named `name`; fails for an unknown enumeration or name.
zc::Result<int32_t> EnumNumber(std::string_view enum_full_name, std::string_view name);

// Decodes the wire form into `message` (cleared first). Input that is not well formed fails: cut
// short, field number 0, invalid UTF-8 in a string field, or a wire type that does not fit a
// declared field (which the protobuf runtime would otherwise keep as an unrecognised field).
// Undeclared field numbers and unlisted enumeration numbers are kept, and are no error. On error
// the message's content is undefined.
zc::Error Decode(std::string_view wire, google::protobuf::Message* message);

// The proto3 JSON mapping. Member names are the lowerCamelCase JSON names unless proto_names is
// set (the VMS web server's JSON bridge answers with the declared names). Fields at their zero
// value are left out; set oneof members, present messages and wrappers are written.
struct JSONOptions {
  bool proto_names = false;
};
zc::Result<std::string> ToJSON(const google::protobuf::Message& message, JSONOptions options = {});
// Parses JSON into `message` (cleared first). Accepts JSON names and declared names, enumeration
// names and numbers, 64-bit integers as strings or numbers. Unknown members fail.
zc::Error FromJSON(std::string_view json, google::protobuf::Message* message);

// The same by type name, for code that holds no generated type (bridges, proxies).
zc::Result<std::string> WireToJSON(std::string_view type_full_name, std::string_view wire,
                                   JSONOptions options = {});
zc::Result<std::string> JSONToWire(std::string_view type_full_name, std::string_view json);

// "/tolvane.bl.security.SecurityService/ListRoles" from the service's full name and the method.
std::string FullMethodName(std::string_view service_full_name, std::string_view method);

struct HTTPRule {
  std::string verb;  // "GET", "POST", "PUT", "DELETE" or "PATCH"
  std::string path;  // the path template
  std::string body;  // "*" or empty
};

struct MethodInfo {
  std::string full_name;      // "/package.Service/Method"
  std::string dotted_name;    // "package.Service.Method"
  std::string request_type;   // full name of the request message
  std::string response_type;  // full name of the response message
  bool client_streaming = false;
  bool server_streaming = false;
  bool deprecated = false;
  std::optional<HTTPRule> http;
};

// Finds a method by its full name ("/package.Service/Method") or its dotted form
// ("package.Service.Method").
zc::Result<MethodInfo> FindMethod(std::string_view name);

// The HTTP form of a call of a method with an HTTP rule: with body "*" the request in JSON is the
// body; without a body every set field is a query parameter named by its field path (declared
// names joined by full stops), a repeated field repeating the parameter.
struct HTTPRequest {
  std::string verb;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
};
zc::Result<HTTPRequest> BuildHTTPRequest(std::string_view method,
                                         const google::protobuf::Message& request);

}  // namespace zc::bl
