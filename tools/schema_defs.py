#!/usr/bin/python3
"""Rewrites the stored instrument schema's copies of the generated chain
definitions from the engine's own generator.

  tools/schema_defs.py [--build build/asan]

Runs <build>/instrument/vorn_schema_defs (build it first), then replaces each
of the 35 generated definitions in instrument/data/schema/
vorn.instrument-1.schema.json in place, keys sorted; the hand-written
definitions and the stored order are kept. The instrument tests fail while
the copies drift and show the difference.
"""
import argparse
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCHEMA = ROOT / "instrument/data/schema/vorn.instrument-1.schema.json"


def sorted_keys(value):
    if isinstance(value, dict):
        return {key: sorted_keys(value[key]) for key in sorted(value)}
    if isinstance(value, list):
        return [sorted_keys(item) for item in value]
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build/asan"))
    args = parser.parse_args()
    tool = pathlib.Path(args.build) / "instrument/vorn_schema_defs"
    generated = json.loads(subprocess.run([str(tool)], check=True, capture_output=True, text=True).stdout)
    schema = json.loads(SCHEMA.read_text(encoding="utf-8"))
    defs = schema["$defs"]
    missing = [name for name in generated if name not in defs]
    if missing:
        sys.exit("the stored schema has no place for: " + ", ".join(missing))
    changed = [name for name in generated if defs[name] != sorted_keys(generated[name])]
    for name in generated:
        defs[name] = sorted_keys(generated[name])
    SCHEMA.write_text(json.dumps(schema, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    print("rewrote", len(changed), "of", len(generated), "generated definitions:", ", ".join(changed) or "none")


if __name__ == "__main__":
    main()
