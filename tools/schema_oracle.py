#!/usr/bin/python3
"""The instrument tests' Python oracle for the two JSON Schemas.

  schema_oracle.py <input.json>

The input holds "schemas" (name to schema), "cases" (each: "label", "schema",
"refs" (definition pointers, any of which may take the document; empty for
the whole schema), "document", "valid", and "python" false for a case this
oracle cannot judge) and "patterns" (each: "schema", "pointer" to a schema
holding a "pattern", "text", "matches"). Checks each schema against the
2020-12 meta-schema, resolves every "$ref" inside its own document, and
prints one line per disagreement, then "ok".
"""
import json
import re
import sys

from jsonschema import Draft202012Validator


def pointer(document, ref):
    assert ref.startswith("#/"), ref
    node = document
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        node = node[int(part)] if isinstance(node, list) else node[part]
    return node


def refs(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                yield value
            else:
                yield from refs(value)
    elif isinstance(node, list):
        for item in node:
            yield from refs(item)


def main():
    data = json.load(open(sys.argv[1], encoding="utf-8"))
    schemas = data["schemas"]
    for name, schema in schemas.items():
        Draft202012Validator.check_schema(schema)
        for ref in refs(schema):
            try:
                pointer(schema, ref)
            except (KeyError, AssertionError, TypeError):
                print(name, "does not resolve", ref)
    validators = {}

    def validator(name, ref):
        key = (name, ref)
        if key not in validators:
            schema = schemas[name]
            validators[key] = Draft202012Validator(schema if ref is None else {"$defs": schema["$defs"], "$ref": ref})
        return validators[key]

    for case in data["cases"]:
        if case.get("python") is False:
            continue
        refs_of = case["refs"] or [None]
        valid = any(validator(case["schema"], ref).is_valid(case["document"]) for ref in refs_of)
        if valid != case["valid"]:
            errors = [] if valid else [e.message for e in validator(case["schema"], refs_of[0]).iter_errors(case["document"])]
            print(case["label"], "valid" if valid else "invalid", errors[:3])
    for case in data["patterns"]:
        pattern = pointer(schemas[case["schema"]], case["pointer"])["pattern"]
        if bool(re.search(pattern, case["text"])) != case["matches"]:
            print("pattern", case["pointer"], "on", repr(case["text"]))
    print("ok")


if __name__ == "__main__":
    main()
