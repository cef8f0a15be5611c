#include "instrument/src/library/status.h"

namespace vorn_instrument::library::status {
namespace {

using vorn_base::json::Value;

Value issues(const std::vector<check::Issue>& list) {
  Value out = Value::array();
  for (const check::Issue& issue : list) {
    Value record = Value::object();
    record["file"] = issue.file;
    record["path"] = issue.path ? Value(*issue.path) : Value(nullptr);
    record["message"] = issue.message;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

Value document(std::uint64_t revision, std::uint64_t written, std::span<const Row> rows) {
  Value out = Value::object();
  out["format"] = format;
  out["revision"] = revision;
  out["written"] = written;
  Value instruments = Value::array();
  for (const Row& row : rows) {
    Value record = Value::object();
    record["id"] = row.id;
    record["name"] = row.name;
    record["stock"] = row.stock;
    record["origin"] = row.origin;
    record["state"] = row.state;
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
