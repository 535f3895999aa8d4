"""The rule checks of check_documents.py on small documents: each case a member or parameter with
its x-validate and keywords, and the faults expected (parts of their lines), none for a rule
stated as it should be."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_documents  # noqa: E402


def member_doc(prop, required=False, version="3.0.1"):
    schema = {"type": "object", "properties": {"m": prop}}
    if required:
        schema["required"] = ["m"]
    return {"openapi": version, "components": {"schemas": {"R": schema}}, "paths": {}}


def parameter_doc(param):
    op = {"summary": "s", "security": [], "parameters": [param], "responses": {"200": {"description": "OK"}}}
    return {"openapi": "3.0.1", "paths": {"/x": {"get": op}}}


def faults_of(doc):
    faults = []
    check_documents.walk(doc, "#", faults, check_documents.Context(doc))
    return faults


S, I, A = {"type": "string"}, {"type": "integer"}, {"type": "array", "items": {"type": "string"}}


def m(base, rule, **kw):
    out = dict(base)
    out["x-validate"] = rule
    out.update(kw)
    return out


# (what, document, parts of the faults expected; empty: none)
CASES = [
    ("max on a text is maxLength", member_doc(m(S, "omitempty,max=10")), ["maxLength 10 wanted"]),
    ("max stated", member_doc(m(S, "omitempty,max=10", maxLength=10)), []),
    ("a wrong length", member_doc(m(S, "omitempty,max=10", maxLength=11)), ["maxLength 10 wanted, 11 given"]),
    ("a keyword the rule does not check", member_doc(m(S, "omitnil,max=10", maxLength=10, minLength=2)),
     ["says minLength 2"]),
    ("required on a plain text refuses the empty text",
     member_doc(m(S, "required", **{"x-zc-plain": True}), required=True), ["minLength 1 wanted"]),
    ("required on a text held as optional passes the empty one",
     member_doc(m(S, "required", **{"x-zc-optional": True}), required=True), []),
    ("required not in required", member_doc(m(S, "required")), ["required by its rule but not in required"]),
    ("an optional member fails its first rule when absent", member_doc(m(S, "max=5", maxLength=5)),
     ["refused when absent"]),
    ("omitempty lets an absent optional member pass", member_doc(m(S, "omitempty,max=5", maxLength=5)), []),
    ("a plain member is checked as its empty value",
     member_doc(m(I, "min=1", minimum=1, **{"x-zc-plain": True})), ["refused when absent"]),
    ("a plain member whose empty value passes", member_doc(m(S, "max=5", maxLength=5, **{"x-zc-plain": True})), []),
    ("after omitempty a lower length is not stated",
     member_doc(m(S, "omitempty,min=2,max=5", maxLength=5, minLength=2)), ["says minLength 2"]),
    ("bounds of a number", member_doc(m(I, "gte=1,lte=9", minimum=1), required=True), ["maximum 9 wanted"]),
    ("gt in OpenAPI 3.0", member_doc(m(I, "gt=0", minimum=0, exclusiveMinimum=True), required=True), []),
    ("gt in OpenAPI 3.1", member_doc(m(I, "gt=0", minimum=0, exclusiveMinimum=True), required=True, version="3.1.0"),
     ["exclusiveMinimum 0 wanted", "says minimum 0"]),
    ("a list's lengths", member_doc(m(A, "required,min=1,max=3", minItems=1), required=True), ["maxItems 3 wanted"]),
    ("gt=0 on a list is one item at least", member_doc(m(A, "gt=0", minItems=1), required=True), []),
    ("oneof is an enum", member_doc(m(S, "oneof=a b", enum=["a"]), required=True), ['enum ["a", "b"] wanted']),
    ("oneof of the items after dive",
     member_doc(m({"type": "array", "items": {"type": "string", "enum": ["a", "b"]}}, "omitempty,dive,oneof=a b")), []),
    ("email", member_doc(m(S, "required,email", minLength=1, **{"x-zc-plain": True}), required=True),
     ['format "email" wanted']),
    ("a rule of its own has no standard form", member_doc(m(S, "omitnil,not_blank")), []),
    ("a required parameter", parameter_doc({"name": "d", "in": "query", "x-validate": "required", "x-zc-plain": True,
                                            "schema": {"type": "integer"}}), ["d in query): required by its rule"]),
    ("a parameter's bounds in its schema",
     parameter_doc({"name": "n", "in": "query", "x-validate": "omitnil,gte=1", "schema": {"type": "integer"}}),
     ["minimum 1 wanted"]),
    ("a parameter stated", parameter_doc({"name": "n", "in": "query", "x-validate": "omitnil,gte=1",
                                          "schema": {"type": "integer", "minimum": 1}}), []),
]


class RuleChecks(unittest.TestCase):
    def test_cases(self):
        for what, doc, expected in CASES:
            with self.subTest(what):
                faults = faults_of(doc)
                for part in expected:
                    self.assertTrue(any(part in f for f in faults), "%r not among %r" % (part, faults))
                self.assertEqual(len(faults), len(expected), faults)


if __name__ == "__main__":
    unittest.main()
