/*
 * Copies the instrument suite's id list and migration table into one JSON object for the page.
 */
#include "desktop/src/qa/suite_source.h"

#include <string>

#include "instrument/src/builtins/shipped.h"

namespace vorn_desktop {

namespace json = vorn_base::json;
namespace suite = vorn_instrument::suite;

json::Value qa_suite_source() {
  json::Value source = json::Value::object();
  json::Value ids = json::Value::array();
  for (const std::string_view id : suite::ids) ids.push_back(std::string(id));
  source["ids"] = std::move(ids);
  json::Value migrations = json::Value::object();
  for (const suite::Migration& row : suite::migrations()) {
    json::Value controls = json::Value::object();
    for (const auto& [name, value] : row.settings) controls[std::string(name)] = value;
    // The pair is positional: element 0 is the suite id, element 1 the controls object, which
    // stays empty for a row without settings.
    migrations[std::string(row.old_id)] = json::Value::array({std::string(row.suite_id), std::move(controls)});
  }
  source["migrations"] = std::move(migrations);
  return source;
}

}  // namespace vorn_desktop
