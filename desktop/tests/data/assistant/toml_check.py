"""Checks an edit of Codex's config.toml as Python's own TOML reader sees it.

toml_check.py ORIGINAL RESULT connect SERVER | disconnect
Prints "ok", or what is wrong: the result must read as the original with only
mcp_servers.vorn changed, and every changed line must lie inside the entry.
"""
import copy
import difflib
import sys
import tomllib

original_path, result_path, action = sys.argv[1:4]
original_text = open(original_path, encoding="utf-8", newline="").read()
result_text = open(result_path, encoding="utf-8", newline="").read()
before = tomllib.loads(original_text)
after = tomllib.loads(result_text)

expected = copy.deepcopy(before)
if action == "connect":
    entry = expected.setdefault("mcp_servers", {}).setdefault("vorn", {})
    entry["command"] = sys.argv[4]
    if entry.get("enabled") is False:
        entry["enabled"] = True
elif "mcp_servers" in expected:
    expected["mcp_servers"].pop("vorn", None)
if after != expected:
    print("values differ:", after, "expected", expected)
    sys.exit(0)


def entry_lines(text):
    """The indices of lines that belong to the entry: its sections, its
    dotted or inline lines, and blank lines."""
    lines = [line.rstrip("\r\n") for line in text.splitlines(keepends=True)]
    inside = set()
    in_section = False
    for k, line in enumerate(lines):
        s = line.strip()
        if s.startswith("["):
            in_section = s.replace(" ", "").startswith(("[mcp_servers.vorn]", "[mcp_servers.vorn."))
        if in_section or "vorn" in line or s == "" or s == "[mcp_servers]" or s.startswith("mcp_servers"):
            inside.add(k)
    return lines, inside


a, a_in = entry_lines(original_text)
b, b_in = entry_lines(result_text)
for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
    if tag == "equal":
        continue
    for k in range(i1, i2):
        if k not in a_in:
            print("changed outside the entry:", repr(a[k]))
            sys.exit(0)
    for k in range(j1, j2):
        if k not in b_in:
            print("added outside the entry:", repr(b[k]))
            sys.exit(0)
print("ok")
