/*
 * Turns catalog rows into the status document twice over: as a JSON value, and as text appended
 * straight to a string. Both must agree byte for byte once the value is pretty-printed, so a
 * change to a key, its order or its null rule belongs in document and write_text alike, and
 * likewise in issues and issue_list. member starts each key on its own line, two spaces a level,
 * while its callers place the commas and brackets.
 */
#include "instrument/src/library/status.h"

#include <charconv>

namespace vorn_instrument::library::status {
namespace {

using vorn_base::json::Value;

Value issues(std::span<const check::Issue> list) {
  Value out = Value::array();
  for (const check::Issue& issue : list) {
    Value record = Value::object();
    record["file"] = issue.file;
    // An issue without a path still carries the key, with null, so each record has the same three
    // members.
    record["path"] = issue.path ? Value(*issue.path) : Value(nullptr);
    record["message"] = issue.message;
    out.push_back(std::move(record));
  }
  return out;
}

void member(std::string& out, int depth, std::string_view key) {
  out += '\n';
  out.append(static_cast<std::size_t>(2 * depth), ' ');
  vorn_base::json::append_quoted(out, key);
  out += ": ";
}

void quoted(std::string& out, std::string_view text) { vorn_base::json::append_quoted(out, text); }

void number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
  // always fits and its error code needs no test.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void issue_list(std::string& out, int depth, std::span<const check::Issue> list) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  // `depth` is the level of the key that holds the list. For "errors" at 3, the braces of each
  // issue stand at 8 spaces, its members at 10 and the closing bracket at 6.
  const std::string inner(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += i ? ",\n" : "\n";
    out += inner;
    out += '{';
    member(out, depth + 2, "file");
    quoted(out, list[i].file);
    out += ',';
    member(out, depth + 2, "path");
    if (list[i].path) {
      quoted(out, *list[i].path);
    } else {
      out += "null";
    }
    out += ',';
    member(out, depth + 2, "message");
    quoted(out, list[i].message);
    out += '\n';
    out += inner;
    out += '}';
  }
  out += '\n';
  out.append(static_cast<std::size_t>(2 * depth), ' ');
  out += ']';
}

}  // namespace

std::string text(std::uint64_t revision, std::uint64_t written, std::span<const Row> rows) {
  std::string out;
  write_text(out, revision, written, rows);
  return out;
}

void write_text(std::string& out, std::uint64_t revision, std::uint64_t written, std::span<const Row> rows) {
  // Clearing keeps the capacity for the next rewrite. No row may view `out` itself, since its text
  // is gone from here on.
  out.clear();
  // An estimate, not a limit: 10 rows reserve 3456 bytes, and longer text just grows the string.
  out.reserve(256 + rows.size() * 320);
  out += '{';
  member(out, 1, "format");
  quoted(out, format);
  out += ',';
  member(out, 1, "revision");
  number(out, revision);
  out += ',';
  member(out, 1, "written");
  number(out, written);
  out += ',';
  member(out, 1, "instruments");
  if (rows.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      // The four spaces are level 2, between "instruments" at level 1 and the row's members at
      // level 3. The comma before a row is written with it, so none trails the last.
      out += i ? ",\n    {" : "\n    {";
      member(out, 3, "id");
      quoted(out, row.id);
      out += ',';
      member(out, 3, "name");
      quoted(out, row.name);
      out += ',';
      member(out, 3, "stock");
      out += row.stock ? "true" : "false";
      out += ',';
      member(out, 3, "origin");
      quoted(out, row.origin);
      out += ',';
      member(out, 3, "state");
      quoted(out, row.state);
      out += ',';
      member(out, 3, "loaded");
      out += row.loaded ? "true" : "false";
      out += ',';
      member(out, 3, "generation");
      if (row.generation) {
        number(out, *row.generation);
      } else {
        out += "null";
      }
      out += ',';
      member(out, 3, "reason");
      // Only errors give a reason; a row with warnings alone has null here. The test also guards
      // front(), which needs a non-empty list.
      if (row.errors.empty()) {
        out += "null";
      } else {
        quoted(out, row.errors.front().message);
      }
      out += ',';
      member(out, 3, "errors");
      issue_list(out, 3, row.errors);
      out += ',';
      member(out, 3, "warnings");
      issue_list(out, 3, row.warnings);
      out += "\n    }";
    }
    out += "\n  ]";
  }
  // The text ends at the brace, without a newline.
  out += "\n}";
}

Value document(std::uint64_t revision, std::uint64_t written, std::span<const Row> rows) {
  Value out = Value::object();
  out["format"] = format;
  out["revision"] = revision;
  out["written"] = written;
  Value instruments = Value::array();
  for (const Row& row : rows) {
    Value record = Value::object();
    // The views are copied into strings, so the document does not depend on the rows' sources
    // staying alive.
    record["id"] = std::string(row.id);
    record["name"] = std::string(row.name);
    record["stock"] = row.stock;
    record["origin"] = std::string(row.origin);
    record["state"] = std::string(row.state);
    record["loaded"] = row.loaded;
    record["generation"] = row.generation ? Value(*row.generation) : Value(nullptr);
    record["reason"] = row.errors.empty() ? Value(nullptr) : Value(row.errors.front().message);
    record["errors"] = issues(row.errors);
    record["warnings"] = issues(row.warnings);
    instruments.push_back(std::move(record));
  }
  out["instruments"] = std::move(instruments);
  return out;
}

}  // namespace vorn_instrument::library::status
