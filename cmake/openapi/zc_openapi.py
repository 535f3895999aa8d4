#!/usr/bin/python3
"""Generates the C++ frame of one API surface from its document (OpenAPI 3.0 or Swagger 2.0).

Run by the build through the CMake function zc_openapi (cmake/ZarnexOpenAPI.cmake); the output
goes to the build tree. See docs/architecture.md ("API surfaces") for what is generated and the
vendor extensions the generator reads.

Usage: zc_openapi.py --spec api.yaml --namespace zc::v3::boilerplate --out DIR --name api
                     --include-dir cloud/handler/v3/boilerplate [--chunks N] [--flavor oas3|swagger2]
"""

import argparse
import base64
import copy
import gzip
import json
import os
import re
import sys

import jinja2
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"]
SCALARS = {"int64_t", "int32_t", "double", "float", "bool", "std::string", "zc::Time"}
DEFAULT_INIT = {"int64_t": " = 0", "int32_t": " = 0", "uint64_t": " = 0", "double": " = 0", "float": " = 0",
                "bool": " = false"}
CPP_KEYWORDS = {"delete", "default", "new", "class", "struct", "union", "template", "namespace", "operator",
                "private", "public", "protected", "this", "throw", "try", "catch", "virtual", "friend",
                "register", "signed", "unsigned", "typename", "typedef", "using", "auto", "bool", "char",
                "int", "long", "short", "float", "double", "void", "return", "switch", "case", "for", "while",
                "do", "if", "else", "goto", "break", "continue", "const", "static", "extern", "inline"}


class GenError(Exception):
    pass


def camel(text):
    """"domainId" -> "DomainId", "X-Request-Id" -> "XRequestId", "user_id" -> "UserId"."""
    parts = re.split(r"[^0-9A-Za-z]+", str(text))
    out = "".join(p[:1].upper() + p[1:] for p in parts if p)
    if not out:
        out = "Field"
    if out[0].isdigit():
        out = "N" + out
    return out


def media_name(media):
    """"text/html" -> "Texthtml", "application/pdf" -> "Applicationpdf", "video/*" -> "Video"."""
    m = media.split(";")[0].strip()
    if m.endswith("/*"):
        m = m[:-2]
    m = re.sub(r"[^0-9A-Za-z]", "", m)
    return m[:1].upper() + m[1:].lower()


def cpp_string(text):
    """A C++ string literal of text."""
    out = ['"']
    for ch in str(text):
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def is_json_media(media):
    m = media.split(";")[0].strip().lower()
    return m == "application/json" or m.endswith("+json")


def swagger2_body_is_raw(schema, consumes):
    """Whether a Swagger 2.0 body parameter (its schema resolved) is handed to the handler raw
    rather than decoded as JSON: binary text, or an operation that consumes anything but JSON."""
    return schema.get("type") == "string" and schema.get("format") == "binary" or \
        any(not is_json_media(c) for c in consumes)


class Field:
    def __init__(self, json_name, cpp_name, ctype, flags, rules, required, doc):
        self.json_name = json_name
        self.cpp_name = cpp_name
        self.ctype = ctype  # the member's C++ type text
        self.flags = flags  # list of zc::json flag names
        self.rules = rules  # validation rule text, "" when none
        self.required = required
        self.doc = doc
        self.record_deps = []  # records this field holds by value
        self.boxed = None  # the record held by reference (x-zc-boxed), when so
        self.rule_record = None  # a record type to traverse for validation

    @property
    def init(self):
        return DEFAULT_INIT.get(self.ctype, "")

    @property
    def flag_text(self):
        if not self.flags:
            return ""
        return ", " + " | ".join("zc::json::" + f for f in self.flags)


class Record:
    def __init__(self, name, doc=""):
        self.name = name
        self.fields = []
        self.doc = doc
        self.alias = None  # C++ type text when the record is an alias
        self.deps = set()
        self.has_rules = False
        self.swagger_name = name  # the name in validation texts
        self.additional = None  # value type of the members beyond the declared ones, when allowed
        self.boxed_target = False  # held by reference somewhere: declared ahead of the records


class Gen:
    def __init__(self, raw, flavor):
        self.raw = raw
        self.flavor = flavor
        self.records = {}  # name -> Record, in creation order
        self.schema_types = {}  # schema name -> C++ type text
        self.schema_done = set()
        if flavor == "oas3":
            comps = raw.get("components") or {}
            self.schemas = comps.get("schemas") or {}
        else:
            self.schemas = raw.get("definitions") or {}

    # ---- references ----

    def deref(self, obj, seen=None):
        seen = seen or set()
        while isinstance(obj, dict) and "$ref" in obj:
            ref = obj["$ref"]
            if ref in seen:
                raise GenError("reference cycle at %s" % ref)
            seen.add(ref)
            if not ref.startswith("#/"):
                raise GenError("only local references are supported: %s" % ref)
            node = self.raw
            for part in ref[2:].split("/"):
                part = part.replace("~1", "/").replace("~0", "~")
                if not isinstance(node, dict) or part not in node:
                    raise GenError("unresolved reference %s" % ref)
                node = node[part]
            obj = node
        return obj

    def schema_ref_name(self, schema):
        if isinstance(schema, dict) and "$ref" in schema:
            ref = schema["$ref"]
            for prefix in ("#/components/schemas/", "#/definitions/"):
                if ref.startswith(prefix):
                    return ref[len(prefix):]
        return None

    # ---- types ----

    def named_schema_type(self, name):
        if name in self.schema_types:
            return self.schema_types[name]
        if name not in self.schemas:
            raise GenError("unknown schema %s" % name)
        cname = camel(name)
        self.schema_types[name] = cname  # set first: recursive references see the name
        t = self.ctype_of(self.schemas[name], cname, top_name=cname)
        if t != cname:
            # A schema that is not an object with properties becomes an alias.
            rec = Record(cname, self.schemas[name].get("description", ""))
            rec.alias = t
            self.records[cname] = rec
        return cname

    def scalar_of(self, schema):
        t = schema.get("type")
        fmt = schema.get("format", "")
        if "x-zc-type" in schema:
            return schema["x-zc-type"]
        if t == "integer":
            if fmt == "uint64":
                return "uint64_t"
            return "int32_t" if fmt == "int32" else "int64_t"
        if t == "number":
            return "float" if fmt == "float" else "double"
        if t == "boolean":
            return "bool"
        if t == "string":
            if fmt == "date-time":
                return "zc::Time"
            if fmt == "byte":
                return "std::vector<uint8_t>"
            return "std::string"
        if t == "file":
            return "std::string"
        return None

    def ctype_of(self, schema, context_name, top_name=None):
        """The C++ type of a schema; object schemas become records named context_name."""
        ref = self.schema_ref_name(schema)
        if ref is not None:
            return self.named_schema_type(ref)
        schema = self.deref(schema)
        if "x-zc-type" in schema:
            return schema["x-zc-type"]
        if "allOf" in schema:
            parts = schema["allOf"]
            if len(parts) == 1:
                return self.ctype_of(parts[0], context_name, top_name)
            merged = {"type": "object", "properties": {}, "required": []}
            for p in parts:
                p = self.deref(p)
                merged["properties"].update(p.get("properties") or {})
                merged["required"] += p.get("required") or []
            for k in ("description",):
                if k in schema:
                    merged[k] = schema[k]
            return self.ctype_of(merged, context_name, top_name)
        if "oneOf" in schema or "anyOf" in schema:
            return "zc::json::RawMessage"
        t = schema.get("type")
        if t == "array":
            item = self.ctype_of(schema.get("items") or {}, context_name + "Item")
            return "std::vector<%s>" % item
        if t == "object" or (t is None and "properties" in schema):
            props = schema.get("properties")
            addl = schema.get("additionalProperties")
            if not props:
                if isinstance(addl, dict) and addl:
                    return "std::map<std::string, %s>" % self.ctype_of(addl, context_name + "Value")
                return "zc::json::RawMessage"
            self.make_record(context_name, schema)
            return context_name
        s = self.scalar_of(schema)
        if s is None:
            return "zc::json::RawMessage"
        return s

    def make_record(self, name, schema):
        if name in self.records:
            return self.records[name]
        rec = Record(name, schema.get("description", ""))
        self.records[name] = rec
        required = set(schema.get("required") or [])
        used = set()
        for json_name, prop in (schema.get("properties") or {}).items():
            rec.fields.append(self.make_field(rec, json_name, prop, json_name in required, used))
        addl = schema.get("additionalProperties")
        if isinstance(addl, dict) and addl:
            # Members beyond the declared ones, each of this type, kept in AdditionalProperties.
            rec.additional = self.ctype_of(addl, name + "Value")
            inner = rec.additional
            if inner in self.records or inner in self.schema_types.values():
                rec.deps.add(inner)
        return rec

    def make_field(self, rec, json_name, prop, required, used):
        cpp = camel(json_name)
        while cpp in used:
            cpp += "_"
        used.add(cpp)
        prop = single_ref(prop)
        pd = self.deref(prop)
        if isinstance(prop, dict) and "$ref" in prop:
            # Vendor extensions beside a reference apply to the member.
            pd = dict(pd)
            pd.update({k: v for k, v in prop.items() if k.startswith("x-") or k in ("nullable", "description")})
        base = self.ctype_of(prop, rec.name + cpp)
        nullable = bool(pd.get("nullable") or pd.get("x-nullable"))
        plain = bool(pd.get("x-zc-plain") or pd.get("x-go-type-skip-optional-pointer"))
        flags = []
        boxed = bool(pd.get("x-zc-boxed"))
        if boxed:
            # A record that may hold itself (directly or through others) holds it by reference.
            ctype = "std::shared_ptr<%s>" % base
            f = Field(json_name, cpp, ctype, flags, "", required, pd.get("description", ""))
            f.boxed = base
            return f
        if required and pd.get("x-zc-optional"):
            # Required, and held so that its presence is known: its rule (x-validate "required")
            # tells an absent member from a given zero or empty one.
            ctype = "std::optional<%s>" % base
            flags.append("kOmitNull")
        elif required:
            ctype = "std::optional<%s>" % base if nullable else base
            if plain and not nullable:
                # Left out when empty all the same: the rule that requires it (x-validate) refuses
                # the empty value, and what the surface writes keeps its form.
                flags.append("kOmitEmpty")
        elif plain:
            ctype = base
            flags.append("kOmitEmpty")
        else:
            ctype = "std::optional<%s>" % base
            if not nullable:
                flags.append("kOmitNull")
        om = pd.get("x-omitempty")
        if om is True and "kOmitEmpty" not in flags:
            flags.append("kOmitEmpty")
        elif om is False:
            flags = [f for f in flags if f not in ("kOmitEmpty", "kOmitNull")]
        if pd.get("x-zc-string"):
            flags.append("kAsString")
        if pd.get("x-zc-no-write") or pd.get("writeOnly"):
            flags.append("kNoWrite")
        rules = self.rules_of(pd)
        if rules and not required and "x-validate" not in pd:
            # An absent optional member is not checked against its constraints.
            rules = "omitempty," + rules
        f = Field(json_name, cpp, ctype, flags, rules, required, pd.get("description", ""))
        # Records held by value come first in the header.
        inner = base
        m = re.match(r"^std::vector<(.*)>$", inner)
        if m:
            inner = m.group(1)
        if inner in self.records or inner in self.schema_types.values():
            rec.deps.add(inner)
            f.rule_record = inner
        return f

    def rules_of(self, schema):
        """The validation rule text: x-validate as written, else one made from the constraints."""
        if "x-validate" in schema:
            return str(schema["x-validate"])
        rules = []
        t = schema.get("type")
        if t == "string":
            if "minLength" in schema:
                rules.append("min=%d" % schema["minLength"])
            if "maxLength" in schema:
                rules.append("max=%d" % schema["maxLength"])
            if schema.get("format") == "email":
                rules.append("email")
        elif t in ("integer", "number"):
            if "minimum" in schema:
                op = "gt" if schema.get("exclusiveMinimum") is True else "gte"
                rules.append("%s=%s" % (op, num_text(schema["minimum"])))
            if "maximum" in schema:
                op = "lt" if schema.get("exclusiveMaximum") is True else "lte"
                rules.append("%s=%s" % (op, num_text(schema["maximum"])))
        elif t == "array":
            if "minItems" in schema:
                rules.append("min=%d" % schema["minItems"])
            if "maxItems" in schema:
                rules.append("max=%d" % schema["maxItems"])
        if "enum" in schema and t in ("string", "integer", "number"):
            rules.append("oneof=" + " ".join(str(v) for v in schema["enum"]))
        return ",".join(rules)


def single_ref(schema):
    """{allOf: [{$ref}], x-...: ...}, the form of a reference with keywords beside it that the
    linters accept, read as the reference with those keywords."""
    if not isinstance(schema, dict) or "$ref" in schema:
        return schema
    parts = schema.get("allOf")
    if not (isinstance(parts, list) and len(parts) == 1 and isinstance(parts[0], dict) and "$ref" in parts[0]
            and len(parts[0]) == 1):
        return schema
    out = {k: v for k, v in schema.items() if k != "allOf"}
    out["$ref"] = parts[0]["$ref"]
    return out


def num_text(v):
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


class Param:
    def __init__(self, gen, p, flavor):
        self.name = p["name"]
        self.location = p["in"]
        self.required = bool(p.get("required")) or self.location == "path"
        self.cpp_name = camel(self.name)
        schema = p.get("schema") if flavor == "oas3" else p
        if schema is None:
            content = p.get("content") or {}
            if content:
                schema = list(content.values())[0].get("schema") or {}
            else:
                schema = {}
        schema = gen.deref(schema)
        self.schema = schema
        self.is_list = schema.get("type") == "array"
        if self.is_list:
            items = gen.deref(schema.get("items") or {})
            self.scalar = gen.scalar_of(items) or "std::string"
            self.item_schema = items
        else:
            self.scalar = gen.scalar_of(schema) or "std::string"
            self.item_schema = schema
        if self.scalar not in SCALARS:
            raise GenError("parameter %s: type %s cannot be bound" % (self.name, self.scalar))
        if flavor == "oas3":
            style = p.get("style", "form" if self.location == "query" else "simple")
            self.explode = p.get("explode", style == "form")
        else:
            self.explode = p.get("collectionFormat") == "multi"
        self.plain = bool(p.get("x-zc-plain") or p.get("x-go-type-skip-optional-pointer") or
                          schema.get("x-zc-plain"))
        base = "std::vector<%s>" % self.scalar if self.is_list else self.scalar
        self.base = base
        if self.required or self.plain or self.location == "path":
            self.ctype = base
        else:
            self.ctype = "std::optional<%s>" % base
        self.rules = gen.rules_of(p if "x-validate" in p else schema)
        # A parameter with a rule of its own (x-validate) is refused by that rule when absent, in
        # its words ("domainId is a required field"): its `required` tells the clients, and the
        # binding adds no presence check of its own.
        self.bind_required = self.required and (self.location == "path" or
                                                not ("x-validate" in p or "x-validate" in schema))
        self.allow_empty = bool(p.get("allowEmptyValue"))
        # A boolean read from words ("yes", "on", "enabled" ... true, any other text false), never refused.
        self.bool_words = bool(p.get("x-zc-bool-words"))
        if self.bool_words and (self.is_list or self.scalar != "bool" or self.location != "query" or
                                flavor != "swagger2"):
            raise GenError("parameter %s: x-zc-bool-words is for a boolean query parameter of a Swagger 2.0 document" % self.name)
        self.doc = p.get("description", "")

    @property
    def init(self):
        return DEFAULT_INIT.get(self.ctype, "")

    @property
    def optional(self):
        return self.ctype.startswith("std::optional")


class Response:
    def __init__(self):
        self.status = 200
        self.status_name = "200"
        self.kind = "empty"  # json | empty | body
        self.cpp_name = ""
        self.body_type = None
        self.content_type = ""  # fixed content type of a body answer
        self.carries_type = False  # several types allowed: the object carries its type
        self.headers = []  # (header name, member name)


class Operation:
    pass


def load_doc(path):
    with open(path, encoding="utf-8") as f:
        raw = yaml.safe_load(f)
    if not isinstance(raw, dict):
        raise GenError("%s: not a document" % path)
    return raw


def build(raw, flavor):
    gen = Gen(raw, flavor)
    # Every named schema becomes a record (or an alias), even when no operation uses it yet.
    for name in gen.schemas:
        gen.named_schema_type(name)
    ops = []
    names = set()
    global_security = raw.get("security")
    schemes = []
    if flavor == "oas3":
        sec_defs = ((raw.get("components") or {}).get("securitySchemes") or {})
    else:
        sec_defs = raw.get("securityDefinitions") or {}
    for s in sec_defs:
        schemes.append(s)
    base_consumes = raw.get("consumes") or []
    base_produces = raw.get("produces") or []
    for path, item in (raw.get("paths") or {}).items():
        item = gen.deref(item)
        path_params = item.get("parameters") or []
        for method in METHODS:
            if method not in item:
                continue
            o = item[method]
            op = Operation()
            op.method = method.upper()
            op.path = path
            op.router_path = re.sub(r"\{([^}]+)\}", r":\1", path)
            if "operationId" in o:
                op.operation_id = o["operationId"]
            else:
                # No id in the document: the method and the path's words ("GET /metrics" -> getMetrics).
                words = [w for w in re.split(r"[^0-9A-Za-z]+", path) if w]
                op.operation_id = method + "".join(w[:1].upper() + w[1:] for w in words)
            op.name = op.operation_id[:1].upper() + op.operation_id[1:]
            op.name = re.sub(r"[^0-9A-Za-z_]", "", op.name)
            if op.name in names:
                raise GenError("operation %s defined twice" % op.name)
            names.add(op.name)
            op.summary = o.get("summary", "")
            op.tag = (o.get("tags") or ["operations"])[0]
            # The most bytes of body the operation takes (its own limit, below the server's).
            op.max_body_bytes = o.get("x-zc-max-body-bytes", 0)
            if not isinstance(op.max_body_bytes, int) or isinstance(op.max_body_bytes, bool) or op.max_body_bytes < 0:
                raise GenError("%s: x-zc-max-body-bytes must be a whole number of bytes" % op.name)
            # A body over that limit reaches the handler (empty, marked) instead of a 413.
            op.answers_over_limit = o.get("x-zc-answers-over-limit", False)
            if not isinstance(op.answers_over_limit, bool) or (op.answers_over_limit and not op.max_body_bytes):
                raise GenError("%s: x-zc-answers-over-limit must be true or false, and needs x-zc-max-body-bytes" % op.name)
            # Answered from memory: runs on the event loop even when the surface's routes are blocking.
            op.inline = o.get("x-zc-inline", False)
            if not isinstance(op.inline, bool):
                raise GenError("%s: x-zc-inline must be true or false" % op.name)
            sec = o.get("security", global_security) or []
            op.security = []
            for req in sec:
                alt = list(req.keys())
                for s in alt:
                    if s not in sec_defs:
                        raise GenError("%s: unknown security scheme %s" % (op.name, s))
                op.security.append(alt)
            # parameters: path-level first, overridden by the operation's own
            merged = {}
            for p in path_params + (o.get("parameters") or []):
                p = gen.deref(p)
                merged[(p["name"], p["in"])] = p
            op.path_params, op.query_params, op.header_params = [], [], []
            op.body_kind, op.body_type, op.body_required, op.body_name = None, None, False, "body"
            op.body_schema_json = None
            op.body_param = None
            form_params = []
            for (pname, pin), p in merged.items():
                if pin == "body":
                    op.body_param = p
                    continue
                if pin == "formData":
                    form_params.append(p)
                    continue
                if pin == "cookie":
                    continue
                prm = Param(gen, p, flavor)
                {"path": op.path_params, "query": op.query_params, "header": op.header_params}[pin].append(prm)
            # path parameters in the order of the path
            order = re.findall(r"\{([^}]+)\}", path)
            for n in order:
                if not any(p.name == n for p in op.path_params):
                    raise GenError("%s: path parameter %s is not declared" % (op.name, n))
            op.path_params.sort(key=lambda p: order.index(p.name) if p.name in order else 999)
            op.has_params = bool(op.query_params or op.header_params)
            op.params_type = op.name + "Params"
            op.consumes = o.get("consumes", base_consumes) if flavor == "swagger2" else []
            op.produces = o.get("produces", base_produces) if flavor == "swagger2" else []
            # request body
            if flavor == "oas3" and "requestBody" in o:
                rb = gen.deref(o["requestBody"])
                op.body_required = bool(rb.get("required"))
                content = rb.get("content") or {}
                json_media = [m for m in content if is_json_media(m)]
                if rb.get("x-zc-raw") and content:
                    # Described by its media types and read by the handler as it comes.
                    op.body_kind = "raw"
                    op.body_type = "zc::openapi::RawBody"
                    op.consumes = list(content.keys())
                elif json_media:
                    op.body_kind = "json"
                    op.body_type = body_type(gen, op, content[json_media[0]].get("schema") or {}, "JSON")
                elif "application/x-www-form-urlencoded" in content:
                    op.body_kind = "form"
                    op.body_type = body_type(gen, op, content["application/x-www-form-urlencoded"].get("schema") or {},
                                             "Formdata")
                elif "multipart/form-data" in content:
                    op.body_kind = "multipart"
                    op.body_type = "zc::openapi::Multipart"
                elif content:
                    op.body_kind = "raw"
                    op.body_type = "zc::openapi::RawBody"
                    op.consumes = list(content.keys())
            elif flavor == "swagger2" and op.body_param is not None:
                bp = op.body_param
                op.body_name = bp["name"]
                op.body_required = bool(bp.get("required"))
                schema = gen.deref(bp.get("schema") or {})
                if swagger2_body_is_raw(schema, op.consumes):
                    op.body_kind = "raw"
                    op.body_type = "zc::openapi::RawBody"
                else:
                    op.body_kind = "json"
                    op.body_type = body_type(gen, op, bp.get("schema") or {}, "JSON")
                    if raw.get("x-zc-validate-bodies"):
                        # Checked against the document's schemas once decoded.
                        op.body_schema_json = json.dumps(bp.get("schema") or {}, sort_keys=True,
                                                         separators=(",", ":"))
            elif form_params:
                if any(p.get("type") == "file" for p in form_params):
                    op.body_kind = "multipart"
                    op.body_type = "zc::openapi::Multipart"
                else:
                    op.body_kind = "form"
                    schema = {"type": "object", "properties": {}, "required": []}
                    for p in form_params:
                        schema["properties"][p["name"]] = {k: v for k, v in p.items()
                                                           if k not in ("name", "in", "required")}
                        if p.get("required"):
                            schema["required"].append(p["name"])
                    op.body_type = body_type(gen, op, schema, "Formdata")
            # responses
            op.responses = []
            for status, resp in (o.get("responses") or {}).items():
                resp = gen.deref(resp)
                r = Response()
                sname = str(status)
                if sname == "default":
                    continue
                r.status = int(sname)
                r.status_name = sname
                if flavor == "oas3":
                    content = resp.get("content") or {}
                else:
                    content = {}
                    if resp.get("schema") is not None:
                        prods = op.produces or ["application/json"]
                        for m in prods:
                            content[m] = {"schema": resp["schema"]}
                # A JSON answer marked x-zc-raw (a document served as stored) is written as bytes.
                json_media = [m for m in content if is_json_media(m) and not (content[m] or {}).get("x-zc-raw")]
                other = [m for m in content if m not in json_media]
                for hname in (resp.get("headers") or {}):
                    r.headers.append((hname, camel(hname)))
                if json_media and (flavor == "oas3" or not other):
                    r.kind = "json"
                    r.cpp_name = "%s%sJSONResponse" % (op.name, sname)
                    r.body_type = gen.ctype_of(content[json_media[0]].get("schema") or {}, r.cpp_name + "Body")
                elif other:
                    r.kind = "body"
                    if len(other) == 1 and "*" not in other[0]:
                        r.content_type = other[0]
                        r.cpp_name = "%s%s%sResponse" % (op.name, sname, media_name(other[0]))
                    else:
                        r.carries_type = True
                        r.content_type = other[0] if len(other) == 1 and "*" not in other[0] else ""
                        r.cpp_name = "%s%s%sResponse" % (op.name, sname, media_name(other[0]))
                else:
                    r.kind = "empty"
                    r.cpp_name = "%s%sResponse" % (op.name, sname)
                op.responses.append(r)
            op.bind_order = swagger_bind_order(op) if flavor == "swagger2" else []
            ops.append(op)
    return gen, ops, schemes


CLIENT_RESERVED = {"server", "params", "body", "ctx", "editors", "content_type", "path", "query", "req", "out", "resp"}


def prepare_client(gen, ops, namespace):
    """Signatures and names of the client's functions for each operation."""
    taken = set(gen.records)
    for op in ops:
        taken.update(r.cpp_name for r in op.responses)
        taken.update([op.name + "RequestObject", op.name + "ResponseObject", op.params_type])
    for op in ops:
        op.client_response = op.name + "Response"
        if op.client_response in taken:
            raise GenError("the client's answer type %s is taken; rename the schema or the operation" %
                           op.client_response)
        args, used = [], set()
        for p in op.path_params:
            a = camel(p.name)
            a = a[:1].lower() + a[1:]
            while a in CPP_KEYWORDS or a in CLIENT_RESERVED or a in used:
                a += "_"
            used.add(a)
            p.client_arg = a
            args.append("const %s& %s" % (p.ctype, a))
        if op.has_params:
            args.append("const %s* params" % op.params_type)
        record = []
        if op.body_kind in ("json", "form"):
            record = ["const %s& body" % qualify_type(gen, namespace, op.body_type)]
        raw = ["std::string_view content_type", "std::string body"] if op.body_kind else []
        ed = "const std::vector<zc::openapi::RequestEditorFn>& editors"

        def sig(first, extra, default):
            parts = ([first] if first else []) + args + extra + ([ed + (" = {}" if default else "")] if default is not None else [])
            return "(" + ", ".join(parts) + ")"
        srv = "std::string_view server"
        op.client_sig_server = sig(srv, record, None)
        op.client_sig_server_raw = sig(srv, raw, None)
        op.client_sig_ctx = sig("const zc::Context& ctx", record, True)
        op.client_sig_ctx_raw = sig("const zc::Context& ctx", raw, True)
        op.client_sig_ctx_def = sig("const zc::Context& ctx", record, False)
        op.client_sig_ctx_raw_def = sig("const zc::Context& ctx", raw, False)
        op.client_path_call = "".join(", " + p.client_arg for p in op.path_params)
        # The arguments as a call passes them on (the services of client_groups).
        names = [p.client_arg for p in op.path_params] + (["params"] if op.has_params else [])
        op.client_call = "".join(", " + a for a in names + (["body"] if record else []))
        op.client_call_raw = "".join(", " + a for a in names + (["content_type", "body"] if raw else []))
        pieces = []
        for lit, name in re.findall(r"([^{]*)(?:\{([^}]+)\})?", op.path):
            if lit:
                pieces.append(cpp_string(lit))
            if name:
                prm = next(p for p in op.path_params if p.name == name)
                pieces.append("zc::openapi::PathSegment(%s)" % prm.client_arg)
        if not pieces:
            pieces = ['""']
        op.client_path_expr = "std::string(" + pieces[0] + ")" + "".join(" + " + x for x in pieces[1:])



# ---- the typed operations of a client (--client-groups) ----
#
# Beside the raw client, each tag of the document becomes a group of typed operations in
# <namespace>::<tag>: per operation a parameters record, a reader and one result record per status
# the client declares, over the client's own copy of the document's records in
# <namespace>::models. The client's view of an operation is the document's, changed by the
# operation's x-zc-client-responses (status -> answer object, or null: the client does not
# declare it); the document's x-zc-client-unread-statuses lists statuses whose answers the client
# returns without reading their body; x-go-name on a parameter names its field.

INITIALISMS = {"ID", "API", "URL", "UUID", "HTTP", "JSON", "URI"}
STATUS_NAMES = {200: "OK", 201: "Created", 202: "Accepted", 204: "NoContent", 400: "BadRequest",
                401: "Unauthorized", 403: "Forbidden", 404: "NotFound", 409: "Conflict",
                422: "UnprocessableEntity", 500: "InternalServerError", 502: "BadGateway",
                503: "ServiceUnavailable"}


def words(text):
    """"getOpenAPISpec" -> ["get", "Open", "API", "Spec"], "user_id" -> ["user", "id"]."""
    out = []
    for part in re.split(r"[^0-9A-Za-z]+", str(text)):
        out += re.findall(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z0-9]+|[A-Z]+", part)
    return out


def go_name(text):
    """"teamId" -> "TeamID", "ids" -> "Ids", "rowsPerPage" -> "RowsPerPage"."""
    out = ""
    for w in words(text):
        up = w.upper()
        out += up if up in INITIALISMS else w[:1].upper() + w[1:]
    return out or "Field"


def lower_camel(text):
    """"getOpenAPISpec" -> "getOpenApiSpec", "GetMetrics" -> "getMetrics"."""
    ws = words(text)
    return "".join((w.lower() if i == 0 else w[:1].upper() + w[1:].lower()) for i, w in enumerate(ws))


class CField:
    pass


class CRecord:
    def __init__(self, name, qname, vprefix=""):
        self.name = name
        self.qname = qname
        self.fields = []
        self.vprefix = vprefix  # put with "." before each failure's name ("monitoring")
        self.is_list = False
        self.elem = None  # list: element type text
        self.elem_record = None  # list: the element's record, when one
        self.uses = set()


class ClientModels:
    """The client's records: every named schema of the document, with the presence rules of the
    client (required: held so that its absence is known, written as null when absent; lists
    written always, null when absent; other optional members left out when empty)."""

    def __init__(self, gen, ns):
        self.gen = gen
        self.ns = ns
        self.records = {}  # name -> CRecord, models first
        self.order = []
        for name in gen.schemas:
            self.named(name)

    def mq(self, name):
        return "::%s::models::%s" % (self.ns, name)

    def named(self, name):
        cname = camel(name)
        if cname in self.records:
            return self.records[cname]
        schema = self.gen.deref(self.gen.schemas[name])
        rec = CRecord(cname, self.mq(cname))
        self.records[cname] = rec
        if schema.get("type") == "array":
            rec.is_list = True
            rec.elem, rec.elem_record = self.elem(schema.get("items") or {}, cname + "Item", rec)
        else:
            self.fill(rec, schema, cname)
        self.order.append(rec)
        return rec

    def elem(self, schema, ctx, owner):
        kind, t, r = self.base(schema, ctx, owner)
        if kind == "model":
            return "std::shared_ptr<%s>" % t, r
        return t, r

    def base(self, schema, ctx, owner, inline_ns=None):
        """(kind, C++ type, record) of a schema: kind model | list | array | raw | scalar."""
        ref = self.gen.schema_ref_name(schema)
        if ref is not None:
            r = self.named(ref)
            owner.uses.add(r.name)
            return ("list" if r.is_list else "model"), r.qname, r
        schema = self.gen.deref(schema)
        t = schema.get("type")
        if t == "array":
            e, r = self.elem(schema.get("items") or {}, ctx + "Item", owner)
            return "array", "std::vector<%s>" % e, r
        if (t == "object" or t is None) and schema.get("properties"):
            raise GenError("%s: an object inside a record is given no name; name it in the definitions" % ctx)
        if t == "object" or t is None:
            return "raw", "zc::json::RawMessage", None
        s = self.gen.scalar_of(schema)
        if s in (None, "zc::Time", "std::vector<uint8_t>"):
            s = "std::string"
        return "scalar", s, None

    def fill(self, rec, schema, ctx):
        required = set(schema.get("required") or [])
        for key, prop in (schema.get("properties") or {}).items():
            f = CField()
            f.key = key
            f.name = go_name(key)
            pd = self.gen.deref(single_ref(prop))
            f.uuid = pd.get("format") == "uuid"
            f.kind, base, f.record = self.base(single_ref(prop), ctx + f.name, rec)
            f.required = key in required
            f.flags = ""
            if f.kind == "raw":
                f.ctype = base
                if not f.required:
                    f.flags = ", zc::json::kOmitEmpty"
            elif f.kind in ("array", "list"):
                f.ctype = "std::optional<%s>" % base
            elif f.kind == "model":
                if f.required:
                    f.ctype = "std::shared_ptr<%s>" % base
                else:
                    f.ctype = "std::optional<%s>" % base
                    f.flags = ", zc::json::kOmitNull"
            elif f.required:
                f.ctype = "std::optional<%s>" % base
            else:
                f.ctype = base
                f.flags = ", zc::json::kOmitEmpty"
            f.init = DEFAULT_INIT.get(f.ctype, "")
            # What Validate checks: presence, the format, and a member record or list that has checks.
            f.absent = {"raw": "%s.text.empty() || %s.text == \"null\"" % (f.name, f.name),
                        "model": "!%s" % f.name}.get(f.kind, "!%s.has_value()" % f.name)
            rec.fields.append(f)

    def has_checks(self, rec, seen=None):
        seen = seen or set()
        if rec.name in seen:
            return False
        seen.add(rec.name)
        if rec.is_list:
            return rec.elem_record is not None and self.has_checks(rec.elem_record, seen)
        for f in rec.fields:
            if f.required or f.uuid:
                return True
            if f.record is not None and self.has_checks(f.record, seen):
                return True
        return False


def client_view(gen, raw, op, o):
    """The statuses the client declares for an operation, each (status, answer object)."""
    responses = {str(k): v for k, v in (o.get("responses") or {}).items() if str(k) != "default"}
    for k, v in (o.get("x-zc-client-responses") or {}).items():
        if v is None:
            responses.pop(str(k), None)
        else:
            responses[str(k)] = v
    return sorted(((int(k), gen.deref(v)) for k, v in responses.items()), key=lambda x: x[0])


def prepare_groups(gen, raw, ops, ns, flavor):
    models = ClientModels(gen, ns)
    unread = {int(s) for s in (raw.get("x-zc-client-unread-statuses") or [])}
    sec_defs = raw.get("securityDefinitions") or ((raw.get("components") or {}).get("securitySchemes") or {})
    caller_schemes = {n for n, d in sec_defs.items()
                      if d.get("type") in ("basic", "oauth2") or
                      (d.get("type") in ("apiKey", "http") and str(d.get("name", "Authorization")).lower() == "authorization")}
    by_tag = {}
    for op in ops:
        by_tag.setdefault(op.tag, []).append(op)
    groups = []
    for tag in sorted(by_tag):
        gns = re.sub(r"[^0-9A-Za-z_]", "_", tag)
        if gns in CPP_KEYWORDS or gns == "models":
            gns += "_"
        g = {"tag": tag, "ns": gns, "ops": [], "records": []}
        for op in sorted(by_tag[tag], key=lambda x: x.name):
            o = raw["paths"][op.path][op.method.lower()]
            c = CField()
            c.name = op.name
            c.id = o.get("operationId") or op.name
            c.result_base = lower_camel(c.id)
            c.method, c.path = op.method, op.path
            c.produces = o.get("produces") or raw.get("produces") or ["application/json"]
            c.consumes = o.get("consumes") or raw.get("consumes") or ["application/json"]
            c.auth = any(s in caller_schemes for alt in op.security for s in alt)
            # the parameters' fields, in the order of their names
            fields = []
            for p in op.path_params + op.query_params:
                f = CField()
                src = next((x for x in (o.get("parameters") or []) if gen.deref(x).get("name") == p.name), {})
                f.name = gen.deref(src).get("x-go-name") if src else None
                f.name = f.name or go_name(p.name)
                f.wire, f.location = p.name, p.location
                f.base = p.scalar
                f.optional = p.location == "query" and not p.required
                f.ctype = "std::optional<%s>" % p.scalar if f.optional else p.scalar
                f.init = DEFAULT_INIT.get(f.ctype, "")
                f.held = "value"
                fields.append(f)
            if op.body_param is not None:
                bp = op.body_param
                f = CField()
                f.name = bp.get("x-go-name") or go_name(bp["name"])
                f.wire, f.location = bp["name"], "body"
                schema = bp.get("schema") or {}
                sd = gen.deref(schema)
                if gen.schema_ref_name(schema) is not None:
                    r = models.named(gen.schema_ref_name(schema))
                    f.ctype, f.held = "std::shared_ptr<%s>" % r.qname, "ref"
                elif sd.get("properties"):
                    rec = CRecord("%sBody" % op.name, "::%s::groups::%s::%sBody" % (ns, gns, op.name),
                                  vprefix=f.name[:1].lower() + f.name[1:])
                    models.fill(rec, sd, rec.name)
                    g["records"].append(rec)
                    f.ctype, f.held = rec.qname, "value"
                else:
                    f.ctype, f.held = "std::optional<zc::json::RawMessage>", "raw"
                f.init = ""
                fields.append(f)
            fields.sort(key=lambda f: f.name)
            c.fields = fields
            # results
            c.results = []
            for status, resp in client_view(gen, raw, op, o):
                r = CField()
                r.code = status
                sname = STATUS_NAMES.get(status, "Status%d" % status)
                r.cls = op.name + sname
                r.text_name = c.result_base + sname
                r.success = 200 <= status <= 299
                schema = resp.get("schema") if flavor == "swagger2" else None
                if flavor == "oas3":
                    content = resp.get("content") or {}
                    schema = (list(content.values())[0] or {}).get("schema") if content else None
                r.payload, r.form, r.model_type = None, None, None
                if schema is not None and status not in unread:
                    sd = gen.deref(schema)
                    ref = gen.schema_ref_name(schema)
                    text_body = not any(is_json_media(m) for m in c.produces)
                    if text_body and sd.get("type") == "string":
                        r.payload, r.form = "std::optional<std::string>", "text"
                    elif ref is not None:
                        rec = models.named(ref)
                        if rec.is_list:
                            r.payload, r.form = "std::optional<%s>" % rec.qname, "list"
                        else:
                            r.payload, r.form, r.model_type = "std::shared_ptr<%s>" % rec.qname, "model", rec.qname
                    elif sd.get("type") == "array":
                        holder = CRecord("", "")
                        e, _ = models.elem(sd.get("items") or {}, r.cls + "Item", holder)
                        r.payload, r.form = "std::optional<std::vector<%s>>" % e, "list"
                    elif sd.get("properties"):
                        name = op.name + sname + "Body"
                        rec = CRecord(name, "::%s::groups::%s::%s" % (ns, gns, name), vprefix=r.text_name)
                        models.fill(rec, sd, name)
                        g["records"].append(rec)
                        r.payload, r.form, r.model_type = "std::shared_ptr<%s>" % rec.qname, "model", rec.qname
                    elif sd.get("type") in ("object", None):
                        r.payload, r.form = "zc::json::RawMessage", "raw"
                    else:
                        kind, t, _ = models.base(sd, r.cls, CRecord("", ""))
                        r.payload, r.form = t, "scalar"
                c.results.append(r)
            ok = [r for r in c.results if r.success]
            if len(ok) != 1:
                raise GenError("%s: the client takes one success status, the document gives %d" % (op.name, len(ok)))
            c.ok = ok[0]
            g["ops"].append(c)
        groups.append(g)
    for rec in models.order:
        rec.checks = models.has_checks(rec)
    for g in groups:
        for rec in g["records"]:
            rec.checks = models.has_checks(rec)
    return models, groups


def qualify_type(gen, namespace, t):
    return re.sub(r"(?<![:\w])([A-Za-z_]\w*)",
                  lambda m: "::" + namespace + "::" + m.group(1) if m.group(1) in gen.records else m.group(1), t)


class Bind:
    pass


def swagger_bind_order(op):
    """The Swagger frame binds parameters in the byte order of their names, the body among them."""
    items = []
    for p in op.path_params + op.query_params + op.header_params:
        b = Bind()
        b.kind = "param"
        b.name = p.name
        b.param = p
        lit = cpp_string(p.name)
        if p.location == "path":
            b.raw = "r.FindPathParam(%s)" % lit
            b.target = "request.%s" % p.cpp_name
        elif p.location == "query":
            b.raw = "swagger::QueryValue(r, %s, %s)" % (lit, "true" if p.allow_empty else "false")
            b.target = "request.Params.%s" % p.cpp_name
        else:
            b.raw = "swagger::HeaderValue(r, %s)" % lit
            b.target = "request.Params.%s" % p.cpp_name
        sch = p.item_schema if not p.is_list else p.schema
        loc = cpp_string(p.location)
        b.checks = []
        if not p.is_list:
            if "minimum" in sch:
                b.checks.append("swagger::CheckMinimum(fails, %s, %s, static_cast<double>(v), %s, %s)" % (
                    lit, loc, num_text(sch["minimum"]), "true" if sch.get("exclusiveMinimum") else "false"))
            if "maximum" in sch:
                b.checks.append("swagger::CheckMaximum(fails, %s, %s, static_cast<double>(v), %s, %s)" % (
                    lit, loc, num_text(sch["maximum"]), "true" if sch.get("exclusiveMaximum") else "false"))
            if "minLength" in sch:
                b.checks.append("swagger::CheckMinLength(fails, %s, %s, v, %d)" % (lit, loc, sch["minLength"]))
            if "maxLength" in sch:
                b.checks.append("swagger::CheckMaxLength(fails, %s, %s, v, %d)" % (lit, loc, sch["maxLength"]))
            if "enum" in sch and p.scalar == "std::string":
                b.checks.append("swagger::CheckEnum(fails, %s, %s, v, {%s})" % (
                    lit, loc, ", ".join(cpp_string(e) for e in sch["enum"])))
            if sch.get("format") == "uuid" and p.scalar == "std::string":
                b.checks.append("swagger::CheckUUID(fails, %s, %s, v)" % (lit, loc))
        items.append(b)
    if op.body_kind:
        b = Bind()
        b.kind = "body"
        b.name = op.body_name
        items.append(b)
    items.sort(key=lambda b: b.name.encode("utf-8"))
    return items


def body_type(gen, op, schema, kind):
    ref = gen.schema_ref_name(schema)
    if ref is not None:
        return gen.named_schema_type(ref)
    t = gen.ctype_of(schema, "%s%sBody" % (op.name, kind))
    return t


def order_records(gen):
    """Records in an order where each record follows those it holds by value."""
    out, state = [], {}
    for rec in gen.records.values():
        for f in rec.fields:
            if f.boxed and f.boxed in gen.records:
                gen.records[f.boxed].boxed_target = True

    def visit(name, stack):
        if state.get(name) == 2:
            return
        if state.get(name) == 1:
            raise GenError("records hold each other by value: %s" % " -> ".join(stack + [name]))
        state[name] = 1
        rec = gen.records[name]
        deps = set(rec.deps)
        if rec.alias:
            for m in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", rec.alias):
                if m in gen.records and m != name:
                    deps.add(m)
        for d in sorted(deps):
            if d in gen.records and d != name:
                visit(d, stack + [name])
        state[name] = 2
        out.append(rec)

    for name in list(gen.records):
        visit(name, [])
    return out


def mark_rules(gen, records):
    """Records that take part in validation: with rules of their own or holding such a record."""
    changed = True
    for r in records:
        r.has_rules = any(f.rules for f in r.fields)
    while changed:
        changed = False
        for r in records:
            if r.has_rules or r.alias:
                continue
            for f in r.fields:
                if f.rule_record and f.rule_record in gen.records and gen.records[f.rule_record].has_rules:
                    r.has_rules = True
                    changed = True
                    break


SWAGGER_METHODS = ("get", "put", "post", "delete", "options", "head", "patch")

# The answers a Swagger 2.0 frame writes of its own, before the operation runs, each with the
# record it writes ({"code", "message"}, swagger::ServeError and the surfaces' scheme checks).
FRAME_ERROR_SCHEMA = {
    "type": "object",
    "required": ["code", "message"],
    "properties": {
        "code": {"type": "integer", "format": "int64"},
        "message": {"type": "string"},
    },
}
FRAME_ANSWERS = {
    "400": "Bad request: the body does not decode as the operation's JSON",
    "401": "Unauthenticated: the operation's credentials are missing or refused",
    "415": "Unsupported media type: the body's content type is not one the operation consumes",
    "422": "Validation failure: a parameter or the body does not bind or breaks its rules",
}


def served_document(raw, flavor):
    """The document as the program serves it: a Swagger 2.0 one lists, on each operation that does
    not list them already, the answers its frame gives: 422 where the operation takes parameters or
    a body, 400 where it decodes a JSON body (one that does not decode as its type), 415 where it
    takes a body or names the types it consumes (its own or the document's),
    401 where it is behind a security scheme that the surface refuses in the frame (every scheme
    but those marked x-zc-handler-checked, whose refusals the handlers answer in their own words).
    Each with the frame's record, but on an operation that produces no JSON. OpenAPI 3 documents
    are served as written."""
    if flavor != "swagger2":
        return raw
    doc = copy.deepcopy(raw)
    shared_params = doc.get("parameters") or {}
    sec_defs = doc.get("securityDefinitions") or {}
    root_security = doc.get("security") or []
    root_consumes = doc.get("consumes") or []
    root_produces = doc.get("produces") or []

    def param(p):
        if isinstance(p, dict) and isinstance(p.get("$ref"), str) and p["$ref"].startswith("#/parameters/"):
            return shared_params.get(p["$ref"][len("#/parameters/"):]) or {}
        return p if isinstance(p, dict) else {}

    def schema_of(p):
        schema = p.get("schema") or {}
        ref = schema.get("$ref") if isinstance(schema, dict) else None
        if isinstance(ref, str) and ref.startswith("#/definitions/"):
            return (doc.get("definitions") or {}).get(ref[len("#/definitions/"):]) or {}
        return schema if isinstance(schema, dict) else {}

    def refused_by_frame(alternatives):
        if not alternatives:
            return False
        for alt in alternatives:
            if not alt:
                return False  # an alternative without credentials admits anyone
            if all((sec_defs.get(name) or {}).get("x-zc-handler-checked") for name in alt):
                return False
        return True

    for item in (doc.get("paths") or {}).values():
        if not isinstance(item, dict):
            continue
        common = [param(p) for p in item.get("parameters") or []]
        for method in SWAGGER_METHODS:
            op = item.get(method)
            if not isinstance(op, dict):
                continue
            params = common + [param(p) for p in op.get("parameters") or []]
            takes_body = any(p.get("in") in ("body", "formData") for p in params)
            add = []
            if params or takes_body:
                add.append("422")
            consumes = op.get("consumes", root_consumes) or []
            if any(p.get("in") == "body" and not swagger2_body_is_raw(schema_of(p), consumes) for p in params):
                add.append("400")
            if takes_body or op.get("consumes", root_consumes):
                add.append("415")  # the frame refuses a body of a type the operation does not consume
            if refused_by_frame(op.get("security", root_security)):
                add.append("401")
            # The record is JSON: an operation that produces no JSON lists the answer without it,
            # as Swagger 2.0 gives an operation's answers the media types it produces.
            json_out = any("json" in str(t) for t in op.get("produces", root_produces) or ["application/json"])
            responses = op.setdefault("responses", {})
            for status in sorted(add):
                if status not in responses and int(status) not in responses:
                    responses[status] = {"description": FRAME_ANSWERS[status]}
                    if json_out:
                        responses[status]["schema"] = copy.deepcopy(FRAME_ERROR_SCHEMA)
    return doc


def spec_pieces(raw):
    text = json.dumps(raw, separators=(",", ":"), ensure_ascii=False, default=str).encode("utf-8")
    z = gzip.compress(text, compresslevel=9, mtime=0)
    b64 = base64.b64encode(z).decode("ascii")
    return [b64[i:i + 80] for i in range(0, len(b64), 80)]


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--spec", required=True)
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--name", default="api")
    ap.add_argument("--include-dir", required=True)
    ap.add_argument("--chunks", type=int, default=1)
    ap.add_argument("--flavor", choices=["auto", "oas3", "swagger2"], default="auto")
    ap.add_argument("--client", action="store_true", help="generate the client too")
    ap.add_argument("--client-groups", action="store_true",
                    help="with --client: one service of the client's operations per tag")
    args = ap.parse_args(argv)

    raw = load_doc(args.spec)
    flavor = args.flavor
    if flavor == "auto":
        if str(raw.get("openapi", "")).startswith("3."):
            flavor = "oas3"
        elif str(raw.get("swagger", "")) == "2.0":
            flavor = "swagger2"
        else:
            raise GenError("%s: neither OpenAPI 3 nor Swagger 2.0" % args.spec)
    gen, ops, schemes = build(raw, flavor)
    # Names the generator gives to each operation's own types must not be taken by a schema.
    schema_names = set(gen.schema_types.values())
    for op in ops:
        own = [op.name + "RequestObject", op.name + "ResponseObject", op.name + "JSONRequestBody",
               op.name + "FormdataRequestBody"] + [r.cpp_name for r in op.responses]
        if op.has_params:
            own.append(op.params_type)
        for n in own:
            if n in schema_names:
                raise GenError("schema %s has the name of a type of operation %s; rename the schema" % (n, op.name))
    records = order_records(gen)
    mark_rules(gen, records)
    params_rules = {op.name: any(p.rules for p in op.query_params + op.header_params) for op in ops}
    rule_records = {r.name for r in records if r.has_rules}
    # Every type that is read or written as JSON, each once (aliases by what they stand for).
    aliases = {r.name: r.alias for r in records if r.alias}

    def canonical(t, depth=0):
        """The type text with every alias replaced by what it stands for, records written in full."""
        if depth > 50:
            raise GenError("aliases refer to each other: %s" % t)

        def sub(m):
            name = m.group(1)
            if name in aliases:
                return canonical(aliases[name], depth + 1)
            if name in gen.records:
                return args.namespace + "::" + name
            return name
        return re.sub(r"(?<![:\w])([A-Za-z_]\w*)", sub, t)

    json_types = []
    for r in records:
        if not r.alias:
            json_types.append(r.name)
    for op in ops:
        if op.body_kind in ("json", "form"):
            json_types.append(op.body_type)
        for r in op.responses:
            if r.kind == "json":
                json_types.append(r.body_type)
    seen = set()
    uniq = []
    for t in json_types:
        full = canonical(t)
        if full not in seen:
            seen.add(full)
            uniq.append(full)

    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                             trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True,
                             undefined=jinja2.StrictUndefined)
    env.filters["cstr"] = cpp_string

    def qualify(t):
        """Record names written in full, so that a member may carry its type's name."""
        return re.sub(r"(?<![:\w])([A-Za-z_]\w*)",
                      lambda m: "::" + args.namespace + "::" + m.group(1) if m.group(1) in gen.records else m.group(1),
                      t)
    env.filters["q"] = qualify
    env.filters["camel"] = camel
    ctx = dict(chunks=max(1, args.chunks), rule_records=rule_records, ns=args.namespace, name=args.name, include=args.include_dir + "/" + args.name + ".h",
               flavor=flavor, records=records, ops=ops, schemes=schemes, params_rules=params_rules,
               base_path=(raw.get("basePath", "") if flavor == "swagger2" else ""),
               title=(raw.get("info") or {}).get("title", ""), version=(raw.get("info") or {}).get("version", ""),
               spec_file=os.path.basename(args.spec))
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, args.name + ".h"), env.get_template("api.h.j2").render(**ctx))
    n = max(1, args.chunks)
    for k in range(n):
        part_ops = ops[k::n]
        write_if_changed(os.path.join(args.out, "%s_types_%d.cpp" % (args.name, k)),
                         env.get_template("types.cpp.j2").render(
                             part_json_types=uniq[k::n],
                             codec_records=[r for r in records if r.additional and not r.alias] if k == 0 else [],
                             **ctx))
        write_if_changed(os.path.join(args.out, "%s_server_%d.cpp" % (args.name, k)),
                         env.get_template("server.cpp.j2").render(part_ops=part_ops, chunk=k, **ctx))
    write_if_changed(os.path.join(args.out, args.name + "_routes.cpp"),
                     env.get_template("routes.cpp.j2").render(**ctx))
    write_if_changed(os.path.join(args.out, args.name + "_spec.cpp"),
                     env.get_template("spec.cpp.j2").render(pieces=spec_pieces(served_document(raw, flavor)), **ctx))
    if args.client:
        prepare_client(gen, ops, args.namespace)
        ctx["client_include"] = args.include_dir + "/" + args.name + "_client.h"
        write_if_changed(os.path.join(args.out, args.name + "_client.h"),
                         env.get_template("client.h.j2").render(**ctx))
        write_if_changed(os.path.join(args.out, args.name + "_client.cpp"),
                         env.get_template("client.cpp.j2").render(**ctx))
        if args.client_groups:
            models, groups = prepare_groups(gen, raw, ops, args.namespace, flavor)
            ctx["groups_include"] = args.include_dir + "/" + args.name + "_groups.h"
            ctx["models"] = models.order
            ctx["op_groups"] = groups
            write_if_changed(os.path.join(args.out, args.name + "_groups.h"),
                             env.get_template("groups.h.j2").render(**ctx))
            write_if_changed(os.path.join(args.out, args.name + "_groups.cpp"),
                             env.get_template("groups.cpp.j2").render(**ctx))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except GenError as e:
        sys.stderr.write("zc_openapi: %s\n" % e)
        sys.exit(1)
