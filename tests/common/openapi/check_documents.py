"""Checks that the API documents say what their programs check, for the clients generated from
them, without the npm linters: every operation has a summary and its security (its own or the
document's), every rule of a member or parameter (x-validate, which generated clients do not
read) is stated beside it in the standard keywords where it has a standard form (see
stated_rules), no reference carries keywords beside it, and zarnexdata's routes under /secured/
(and those alone) name the service admission. Prints each fault and exits 1 on any.

Usage: check_documents.py DOCUMENT..."""
import json
import sys

import yaml

METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f) if path.endswith(".json") else yaml.safe_load(f)


# ---- the rules of x-validate and the standard keywords that say them ----

# A bound rule: which end it sets and whether the end itself is refused.
BOUNDS = {"min": ("low", False), "gte": ("low", False), "gt": ("low", True),
          "max": ("high", False), "lte": ("high", False), "lt": ("high", True)}
# The keywords a rule may be stated in beside x-validate; the program reads none of them there.
LENGTHS = {"string": ("minLength", "maxLength"), "array": ("minItems", "maxItems")}
STATED = ("minLength", "maxLength", "minItems", "maxItems", "minimum", "maximum", "exclusiveMinimum",
          "exclusiveMaximum", "enum")


def parse_rules(text):
    """The steps of a rule text as (name, parameter); a group "a|b" holds when either holds and
    has no standard form: its name is the whole group."""
    steps = []
    for part in str(text).split(","):
        if not part:
            continue
        if "|" in part:
            steps.append((part, ""))
            continue
        name, _, param = part.partition("=")
        steps.append((name, param))
    return steps


def oneof_values(param):
    """The values of oneof: blanks separate, 'single quotes' keep blanks."""
    out, cur, quoted, has = [], "", False, False
    for c in param:
        if c == "'":
            quoted, has = not quoted, True
        elif c == " " and not quoted:
            if has or cur:
                out.append(cur)
            cur, has = "", False
        else:
            cur += c
    if has or cur:
        out.append(cur)
    return out


def zero_passes(name, param, kind):
    """Whether the empty value (empty text or list, 0) passes one step; None when unknown."""
    if name in BOUNDS:
        end, exclusive = BOUNDS[name]
        v = float(param)
        if end == "low":
            return 0 > v if exclusive else 0 >= v
        return 0 < v if exclusive else 0 <= v
    if name == "len":
        return float(param) == 0
    if name == "required":
        return False
    if name == "oneof":
        values = oneof_values(param)
        if kind in ("integer", "number"):
            return any(float(x) == 0 for x in values)
        return "" in values
    return None


def absent_refused(steps, held, kind):
    """Whether the rule refuses a member or parameter that is not given. One held as an optional
    value fails its first rule when absent (unless that is omitempty, omitnil or dive); any other
    is checked as its empty value."""
    if held:
        return bool(steps) and steps[0][0] not in ("omitempty", "omitnil", "dive")
    for name, param in steps:
        if name in ("omitempty", "dive"):
            return False
        if name == "omitnil":
            continue
        passes = zero_passes(name, param, kind)
        if passes is None:
            return False  # a rule of its own: left to the description
        if not passes:
            return True
    return False


def number(v):
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def stated_rules(where, schema, steps, held, oas31, faults, deref):
    """Checks that the standard keywords of schema say the rules of steps on its value, no more and
    no less: "required" on a value not held as optional refuses the empty text or list (minLength
    or minItems 1); min, max, len, gt, gte, lt and lte are lengths on texts and lists, bounds on
    numbers (exclusive ones as the document's version writes them); oneof is an enum; email is
    format email; after dive the rules are the items'. After omitempty the empty value passes, so
    only what it passes too is stated. Other rules have no standard form."""
    kind = schema.get("type")
    omitempty = False
    want = {}  # keyword -> value

    def bound(end, value, exclusive):
        if kind in LENGTHS:
            value = int(value) + (1 if exclusive and end == "low" else -1 if exclusive else 0)
            key = LENGTHS[kind][0 if end == "low" else 1]
            if key in want:
                value = max(want[key], value) if end == "low" else min(want[key], value)
            want[key] = value
        elif kind in ("integer", "number"):
            key = "minimum" if end == "low" else "maximum"
            flag = "exclusiveMinimum" if end == "low" else "exclusiveMaximum"
            if oas31 and exclusive:
                want[flag] = value
            else:
                want[key] = value
                if exclusive:
                    want[flag] = True

    for i, (name, param) in enumerate(steps):
        if name == "omitempty":
            omitempty = True
            continue
        if name == "omitnil":
            continue
        if name == "dive":
            items = schema.get("items") if kind == "array" else schema.get("additionalProperties")
            if isinstance(items, dict):
                stated_rules(where + "/items", deref(items), steps[i + 1:], False, oas31, faults, deref)
            break
        if omitempty and not zero_passes(name, param, kind):
            continue  # the empty value passes the rule, and would fail the keyword
        if name == "required":
            if not held and kind in LENGTHS:
                bound("low", 1, False)
        elif name in BOUNDS:
            bound(BOUNDS[name][0], float(param), BOUNDS[name][1])
        elif name == "len":
            bound("low", float(param), False)
            bound("high", float(param), False)
        elif name == "oneof":
            values = oneof_values(param)
            if kind in ("integer", "number"):
                values = [float(v) for v in values]
            want["enum"] = values
        elif name == "email" and kind == "string":
            want["format"] = "email"
    for key in STATED + ("format",):
        have = schema.get(key)
        if key == "format" and have != "email" and "format" not in want:
            continue
        if key not in want:
            if have is not None and have is not False:
                faults.append("%s: says %s %s, which its rule %r does not check" % (where, key, have, rule_text(steps)))
            continue
        w = want[key]
        if key == "enum":
            have_v = [float(v) if kind in ("integer", "number") else str(v) for v in (have or [])]
            ok = have is not None and sorted(map(str, have_v)) == sorted(map(str, w))
        elif isinstance(w, bool) or isinstance(w, str):
            ok = have == w
        else:
            ok = number(have) is not None and number(have) == float(w)
        if not ok:
            shown = ([int(v) if kind == "integer" else v for v in w] if key == "enum" else
                     int(w) if isinstance(w, float) and w.is_integer() else w)
            faults.append("%s: its rule %r is not stated: %s %s wanted, %s given" % (
                where, rule_text(steps), key, json.dumps(shown), json.dumps(have)))


def rule_text(steps):
    return ",".join(n + ("=" + p if p else "") for n, p in steps)


def before_dive(steps):
    out = []
    for step in steps:
        if step[0] == "dive":
            break
        out.append(step)
    return out


def walk(node, where, faults, ctx):
    """Every schema object below node: references without siblings, the rules of members and
    parameters stated beside them."""
    if isinstance(node, list):
        for i, v in enumerate(node):
            walk(v, "%s/%d" % (where, i), faults, ctx)
        return
    if not isinstance(node, dict):
        return
    if "$ref" in node and len(node) > 1:
        faults.append("%s: keywords beside $ref: %s" % (where, sorted(k for k in node if k != "$ref")))
    props = node.get("properties")
    if isinstance(props, dict):
        required = set(node.get("required") or [])
        for name, prop in props.items():
            if isinstance(prop, dict) and "x-validate" in prop:
                check_member(where + "/properties/" + name, name, prop, name in required, faults, ctx)
    if isinstance(node.get("name"), str) and node.get("in") in ("query", "header", "path", "cookie", "formData"):
        check_parameter(where, node, faults, ctx)
    for k, v in node.items():
        if k != "example":
            walk(v, "%s/%s" % (where, k), faults, ctx)


def check_member(where, name, prop, required, faults, ctx):
    steps = parse_rules(prop["x-validate"])
    value = ctx.member_schema(prop)
    nullable = bool(value.get("nullable") or value.get("x-nullable"))
    plain = bool(value.get("x-zc-plain"))
    # Held as an optional value (so that "required" passes a given empty one): a member not
    # required and not plain, or a required one marked x-zc-optional or nullable.
    held = (not required and not plain) or (required and bool(value.get("x-zc-optional") or nullable))
    head = before_dive(steps)
    if "required" in [n for n, _ in head] and not required:
        faults.append("%s: %s is required by its rule but not in required" % (where, name))
    elif not required and absent_refused(head, held, value.get("type")):
        faults.append("%s: %s is refused when absent (its rule %r) but not in required" % (where, name, rule_text(steps)))
    stated_rules(where, value, steps, held, ctx.oas31, faults, ctx.deref)


def check_parameter(where, p, faults, ctx):
    schema = ctx.deref(p["schema"]) if isinstance(p.get("schema"), dict) else p
    text = p.get("x-validate", schema.get("x-validate"))
    if text is None:
        return
    steps = parse_rules(text)
    required = bool(p.get("required")) or p["in"] == "path"
    plain = bool(p.get("x-zc-plain") or schema.get("x-zc-plain"))
    held = not required and not plain
    head = before_dive(steps)
    label = "%s (%s in %s)" % (where, p["name"], p["in"])
    if "required" in [n for n, _ in head] and not required:
        faults.append("%s: required by its rule but not required: true" % label)
    elif not required and absent_refused(head, held, schema.get("type")):
        faults.append("%s: refused when absent (its rule %r) but not required: true" % (label, rule_text(steps)))
    stated_rules(label, schema, steps, held, ctx.oas31, faults, ctx.deref)


class Context:
    """What the checks need of the whole document: references and its version."""

    def __init__(self, doc):
        self.doc = doc
        self.oas31 = str(doc.get("openapi", "")).startswith("3.1")

    def deref(self, node):
        seen = set()
        while isinstance(node, dict) and isinstance(node.get("$ref"), str) and node["$ref"].startswith("#/"):
            ref = node["$ref"]
            if ref in seen:
                break
            seen.add(ref)
            target = self.doc
            for part in ref[2:].split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            node = target
        return node

    def member_schema(self, prop):
        """A member's schema with the keywords beside its reference ({allOf: [{$ref}], ...})."""
        parts = prop.get("allOf")
        if isinstance(parts, list) and len(parts) == 1 and isinstance(parts[0], dict) and "$ref" in parts[0]:
            out = dict(self.deref(parts[0]))
            out.update({k: v for k, v in prop.items() if k != "allOf"})
            return out
        return self.deref(prop) if "$ref" in prop else prop


def check(path):
    doc = load(path)
    faults = []
    root_security = doc.get("security")
    schemes = (doc.get("components") or {}).get("securitySchemes") or doc.get("securityDefinitions") or {}
    zarnexdata = "/src/data/" in path
    for route, item in (doc.get("paths") or {}).items():
        for method in METHODS:
            op = item.get(method) if isinstance(item, dict) else None
            if not isinstance(op, dict):
                continue
            name = "%s %s" % (method.upper(), route)
            if not op.get("summary"):
                faults.append("%s: no summary" % name)
            security = op.get("security", root_security)
            if security is None:
                faults.append("%s: no security (security: [] when it takes no credentials)" % name)
                continue
            named = {s for req in security for s in req}
            unknown = named - set(schemes)
            if unknown:
                faults.append("%s: unknown schemes %s" % (name, sorted(unknown)))
            if zarnexdata and ("/secured/" in route) != ("ServiceAdmission" in named):
                faults.append("%s: a route under /secured/ names ServiceAdmission, and no other does" % name)
    walk(doc, "#", faults, Context(doc))
    return faults


def main(paths):
    bad = 0
    for path in paths:
        for fault in check(path):
            print("%s: %s" % (path, fault))
            bad += 1
    print("%d documents, %d faults" % (len(paths), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
