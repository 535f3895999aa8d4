"""Checks that the API documents say what their programs check, for the clients generated from
them, without the npm linters: every operation has a summary and its security (its own or the
document's), every member whose rule (x-validate) requires it is in its schema's `required`, no
reference carries keywords beside it, and zarnexdata's routes under /secured/ (and those alone)
name the service admission. Prints each fault and exits 1 on any.

Usage: check_documents.py DOCUMENT..."""
import json
import sys

import yaml

METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f) if path.endswith(".json") else yaml.safe_load(f)


def walk(node, where, faults):
    """Every schema object below node: references without siblings, required members declared."""
    if isinstance(node, list):
        for i, v in enumerate(node):
            walk(v, "%s/%d" % (where, i), faults)
        return
    if not isinstance(node, dict):
        return
    if "$ref" in node and len(node) > 1:
        faults.append("%s: keywords beside $ref: %s" % (where, sorted(k for k in node if k != "$ref")))
    props = node.get("properties")
    if isinstance(props, dict):
        required = set(node.get("required") or [])
        for name, prop in props.items():
            if isinstance(prop, dict) and "required" in str(prop.get("x-validate", "")).split(","):
                if name not in required:
                    faults.append("%s: %s is required by its rule but not in required" % (where, name))
    for k, v in node.items():
        if k != "example":
            walk(v, "%s/%s" % (where, k), faults)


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
    walk(doc, "#", faults)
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
