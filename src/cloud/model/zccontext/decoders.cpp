#include "cloud/model/zccontext/decoders.h"

#include <map>
#include <sstream>
#include <vector>

#include <boost/json.hpp>
#include <msgpuck.h>
#include <pugixml.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

namespace zc::model::decoders {

namespace {

void AddMember(boost::json::object& obj, std::string_view key, boost::json::value v) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    obj.emplace(key, std::move(v));
    return;
  }
  if (!it->value().is_array()) {
    boost::json::array arr;
    arr.push_back(std::move(it->value()));
    it->value() = std::move(arr);
  }
  it->value().get_array().push_back(std::move(v));
}

boost::json::value XMLNode(const pugi::xml_node& node) {
  bool hasElements = false;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) {
      hasElements = true;
      break;
    }
  }
  if (!hasElements && node.first_attribute().empty()) return boost::json::string(node.text().get());
  boost::json::object obj;
  for (auto attr : node.attributes()) AddMember(obj, attr.name(), boost::json::string(attr.value()));
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) AddMember(obj, child.name(), XMLNode(child));
  }
  return obj;
}

boost::json::value YAMLNode(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      boost::json::array arr;
      for (const auto& e : n) arr.push_back(YAMLNode(e));
      return arr;
    }
    case YAML::NodeType::Map: {
      boost::json::object obj;
      for (const auto& kv : n) obj[kv.first.as<std::string>()] = YAMLNode(kv.second);
      return obj;
    }
    case YAML::NodeType::Scalar:
      return boost::json::string(n.Scalar());
    default:
      return nullptr;
  }
}

Result<boost::json::value> MsgPackValue(const char*& p, const char* end, int depth) {
  if (p >= end) return Fail(NewError("msgpack: unexpected end of data"));
  if (depth > 64) return Fail(NewError("msgpack: nesting too deep"));
  const char* check = p;
  if (mp_check(&check, end) != 0) return Fail(NewError("msgpack: malformed data"));
  switch (mp_typeof(*p)) {
    case MP_NIL:
      mp_decode_nil(&p);
      return boost::json::value(nullptr);
    case MP_BOOL:
      return boost::json::value(mp_decode_bool(&p));
    case MP_UINT:
      return boost::json::value(mp_decode_uint(&p));
    case MP_INT:
      return boost::json::value(mp_decode_int(&p));
    case MP_FLOAT:
      return boost::json::value(static_cast<double>(mp_decode_float(&p)));
    case MP_DOUBLE:
      return boost::json::value(mp_decode_double(&p));
    case MP_STR: {
      uint32_t len = 0;
      const char* s = mp_decode_str(&p, &len);
      return boost::json::value(boost::json::string(std::string_view(s, len)));
    }
    case MP_BIN: {
      uint32_t len = 0;
      const char* s = mp_decode_bin(&p, &len);
      return boost::json::value(boost::json::string(std::string_view(s, len)));
    }
    case MP_ARRAY: {
      uint32_t n = mp_decode_array(&p);
      boost::json::array arr;
      for (uint32_t i = 0; i < n; ++i) {
        auto v = MsgPackValue(p, end, depth + 1);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return boost::json::value(std::move(arr));
    }
    case MP_MAP: {
      uint32_t n = mp_decode_map(&p);
      boost::json::object obj;
      for (uint32_t i = 0; i < n; ++i) {
        if (mp_typeof(*p) != MP_STR) return Fail(NewError("msgpack: map key is not a string"));
        uint32_t len = 0;
        const char* k = mp_decode_str(&p, &len);
        auto v = MsgPackValue(p, end, depth + 1);
        if (!v) return v;
        obj[std::string_view(k, len)] = std::move(*v);
      }
      return boost::json::value(std::move(obj));
    }
    default:
      return Fail(NewError("msgpack: unsupported value type"));
  }
}

}  // namespace

std::string FormToJSON(const http::Values& values) {
  boost::json::object obj;
  for (const auto& p : values.Pairs()) AddMember(obj, p.name, boost::json::string(p.value));
  return boost::json::serialize(obj);
}

Result<std::string> XMLToJSON(std::string_view body) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(body.data(), body.size());
  if (!res) return Fail(Errorf("XML syntax error: {}", res.description()));
  auto root = doc.document_element();
  if (!root) return Fail(NewError("EOF"));
  return boost::json::serialize(XMLNode(root));
}

Result<std::string> YAMLToJSON(std::string_view body) {
  try {
    return boost::json::serialize(YAMLNode(YAML::Load(std::string(body))));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

Result<std::string> TOMLToJSON(std::string_view body) {
  try {
    auto table = toml::parse(body);
    std::ostringstream out;
    out << toml::json_formatter{table};
    return out.str();
  } catch (const std::exception& e) {
    return Fail(Errorf("toml: {}", e.what()));
  }
}

Result<std::string> MsgPackToJSON(std::string_view body) {
  const char* p = body.data();
  const char* end = body.data() + body.size();
  auto v = MsgPackValue(p, end, 0);
  if (!v) return Fail(v.error());
  return boost::json::serialize(*v);
}

}  // namespace zc::model::decoders
