"""The Swagger 2.0 documents as their programs serve them (the generator's served_document): each
lists the answers its frame gives where the operation does not list them already (422 with
parameters or a body, 400 with a JSON body, 415 with a body or the types it consumes, 401 behind a
scheme the frame refuses), with the frame's {"code", "message"} record where the operation produces JSON, leaves what the document lists as it is, and still passes the checks
of the documents as written: openapi-spec-validator (run with VALIDATOR_PYTHON) and
check_documents.py. A document whose schemes the handlers check (x-zc-handler-checked) gets no
401.

Usage: served_documents_test.py VALIDATOR_PYTHON DOCUMENT..."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "cmake", "openapi"))

import zc_openapi  # noqa: E402

FRAME_RECORD = zc_openapi.FRAME_ERROR_SCHEMA


def operations(doc):
    for path, item in (doc.get("paths") or {}).items():
        for method in zc_openapi.SWAGGER_METHODS:
            if isinstance(item.get(method), dict):
                yield path, method, item[method]


def check(path, faults):
    raw = zc_openapi.load_doc(path)
    if str(raw.get("swagger", "")) != "2.0":
        return None
    served = zc_openapi.served_document(raw, "swagger2")
    name = "/".join(os.path.normpath(path).split(os.sep)[-3:])
    handler_checked = {n for n, d in (raw.get("securityDefinitions") or {}).items() if d.get("x-zc-handler-checked")}
    shared = raw.get("parameters") or {}
    added = {"400": 0, "401": 0, "415": 0, "422": 0}
    for (p, m, written), (_, _, op) in zip(operations(raw), operations(served)):
        params = [shared.get(x["$ref"].rsplit("/", 1)[1], {}) if "$ref" in x else x
                  for x in (raw["paths"][p].get("parameters") or []) + (written.get("parameters") or [])]
        security = written.get("security", raw.get("security") or [])
        consumes = written.get("consumes", raw.get("consumes")) or []
        definitions = raw.get("definitions") or {}

        def body_schema(x):
            s = x.get("schema") or {}
            ref = s.get("$ref", "")
            return definitions.get(ref.rsplit("/", 1)[1], {}) if ref.startswith("#/definitions/") else s

        binary = lambda s: s.get("type") == "string" and s.get("format") == "binary"  # noqa: E731
        expect = {
            "422": bool(params),
            "400": any(x.get("in") == "body" and not binary(body_schema(x)) for x in params)
            and all("json" in c for c in consumes),
            "415": any(x.get("in") in ("body", "formData") for x in params) or bool(written.get("consumes", raw.get("consumes"))),
            "401": bool(security) and all(alt and not set(alt) <= handler_checked for alt in security),
        }
        for status, wanted in expect.items():
            listed = written.get("responses", {})
            before = listed.get(status, listed.get(int(status)))
            after = op["responses"].get(status, op["responses"].get(int(status)))
            where = "%s: %s %s %s" % (name, m.upper(), p, status)
            if before is not None:
                if after != before:
                    faults.append(where + ": the listed answer was changed")
            elif wanted:
                produces = written.get("produces", raw.get("produces")) or ["application/json"]
                record = FRAME_RECORD if any("json" in t for t in produces) else None
                if not after or after.get("schema") != record:
                    faults.append(where + ": the frame's answer is not listed with its record")
                else:
                    added[status] += 1
            elif after is not None:
                faults.append(where + ": listed though the frame does not answer it")
    print("%s: added %s" % (name, ", ".join("%s x%d" % kv for kv in sorted(added.items()))))
    return served, added


def main(argv):
    validator, docs = argv[0], argv[1:]
    faults = []
    totals = {"400": 0, "401": 0, "415": 0, "422": 0}
    with tempfile.TemporaryDirectory() as tmp:
        written = []
        for i, path in enumerate(docs):
            got = check(path, faults)
            if got is None:
                continue
            served, added = got
            for k, v in added.items():
                totals[k] += v
            out = os.path.join(tmp, "served-%d.json" % i)
            with open(out, "w", encoding="utf-8") as f:
                json.dump(served, f, default=str)
            written.append(out)
        for status, n in totals.items():
            if n == 0:
                faults.append("no document got the frame's %s: the check checks nothing" % status)
        for cmd in ([validator, "-m", "openapi_spec_validator"] + written,
                    [sys.executable, os.path.join(HERE, "check_documents.py")] + written):
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                faults.append("%s failed:\n%s%s" % (os.path.basename(cmd[-len(written) - 1]), r.stdout, r.stderr))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
