// Our strict readers of the timeline action and the region clip against
// python-jsonschema: Draft 4 schemas written from the two records' tables
// (Draft 4 takes 2.0 for no integer, as our readers do) accept and refuse
// the same documents. Repeated keys are left out: Python's reader keeps the
// last one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/looper/region_clip/clip.h"
#include "core/src/timeline_notes/wire.h"

namespace {

namespace json = vorn_base::json;
using json::Value;

// Takes the job file as its one argument and prints a JSON list of booleans in the order of the
// cases, each case being a schema index and a document. check_schema raises on a malformed schema,
// so the script then exits with a failure status instead of judging by a broken schema.
constexpr const char* oracle = R"py(
import json, sys
from jsonschema import Draft4Validator
job = json.load(open(sys.argv[1]))
for s in job["schemas"]:
    Draft4Validator.check_schema(s)
print(json.dumps([Draft4Validator(job["schemas"][i]).is_valid(v) for i, v in job["cases"]]))
)py";

// Hands the job to Python through files in a folder named after the process id, so test processes
// running side by side do not overwrite each other. When the output does not parse, the failure is
// recorded and an empty array comes back, which the caller's size check catches before it indexes.
Value run_oracle(const Value& job) {
  const auto dir = std::filesystem::path(VORN_TEST_BINARY_DIR) / ("timeline-schema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it.
  std::ofstream(dir / "job.json") << json::dump(job);
  std::ofstream(dir / "oracle.py") << oracle;
  const std::string command = "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "job.json").string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // Reads until fread gives 0 and appends by count, because the buffer has no terminating zero
    // and the output may be longer than one buffer.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose waits for the script to end and gives its status, so the folder must not be removed
    // before this point.
    EXPECT_EQ(::pclose(pipe), 0) << "python3 with jsonschema (python3-jsonschema) is needed";
  }
  std::filesystem::remove_all(dir);
  auto parsed = json::parse(out);
  EXPECT_TRUE(parsed) << out;
  return parsed ? *parsed : Value::array();
}

// A text that is not JSON is recorded as a failure and replaced by a default value, so the loop
// over the documents still runs on.
Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

Value type(std::string_view t) {
  Value v = Value::object();
  v["type"] = std::string(t);
  return v;
}

// A Draft 4 type such as "number" refuses null, so null has to be offered as an alternative of its
// own.
Value or_null(Value schema) {
  Value v = Value::object();
  v["anyOf"] = Value::array({std::move(schema), type("null")});
  return v;
}

// Sets only the lower bound. A narrower type adds its own maximum, as clip_schema does with 255.
Value unsigned_integer() {
  Value v = type("integer");
  v["minimum"] = 0;
  return v;
}

// An optional field may be absent or null in the object form, and null or cut off the end in the
// array form.
struct Field {
  std::string name;
  Value schema;
  bool optional = false;
};

// A record read from an object (unknown keys refused or not) or from an
// array of its fields, with optional trailing fields left out or null.
Value record(const std::vector<Field>& fields, bool closed, const Value* tag = nullptr) {
  // Both forms are built in one pass. The object goes by name, but the array goes by position, so
  // the order of the field list is part of the schema.
  Value object = type("object");
  Value properties = Value::object();
  Value required = Value::array();
  Value items = Value::array();
  std::size_t least = 0;
  // The tag is required and comes first in the array form, so the shortest array already has one
  // item before any field is seen.
  if (tag) {
    properties["kind"] = *tag;
    required.push_back("kind");
    items.push_back(*tag);
    least = 1;
  }
  std::size_t count = least;
  for (const Field& f : fields) {
    const Value s = f.optional ? or_null(f.schema) : f.schema;
    properties[f.name] = s;
    items.push_back(s);
    ++count;
    if (!f.optional) {
      required.push_back(f.name);
      // The minimum length reaches to the last required field, so only trailing optional fields
      // can be dropped. For regionMove the tag, layer and delta raise it to 3, while the optional
      // track raises only the count to 4: ["regionMove",1,-3] passes, with or without a final
      // null.
      least = count;
    }
  }
  object["properties"] = properties;
  // Draft 4 does not allow an empty "required" list, so the key is left out when no field is
  // required.
  if (!required.empty()) object["required"] = required;
  // Closing affects only the object form. An array with surplus items is refused for open records
  // too, through maxItems.
  if (closed) object["additionalProperties"] = false;
  Value array = type("array");
  // A list of schemas under "items" is matched position by position. Draft 4 lets further items
  // through unchecked, which is why the maximum length below is needed.
  array["items"] = items;
  array["minItems"] = least;
  array["maxItems"] = count;
  Value v = Value::object();
  v["anyOf"] = Value::array({object, array});
  return v;
}

// Here "items" is a single schema that applies to each element, unlike the positional list in
// record. An empty list passes.
Value list_of(Value item) {
  Value v = type("array");
  v["items"] = std::move(item);
  return v;
}

// Makes one alternative for each kind, and a document is accepted when it matches one of them in
// either its object or its array form.
Value action_schema() {
  const Value number = type("number");
  const Value integer = unsigned_integer();
  const Value edit_note = record({{"id", number}, {"beat", number, true}, {"midi", number, true},
                                  {"duration", number, true}, {"velocity", number, true}},
                                 true);
  // Left open, unlike edit_note: a placed note with an extra "tag" key is accepted, while an edit
  // with an unknown "pitch" key is refused.
  const Value clip_note = record({{"beat", number}, {"duration", number}, {"midi", number}, {"velocity", number}}, false);
  // The position in this list is the kind's number, so the order must follow the reader's own.
  // "locate" sits at index 5, so {"kind":5,"at":1.5} is a locate. The empty schema for the
  // regionPaste clip accepts any value, even null, but the key itself must be there; the clip's
  // content is judged later, by note_action.
  const std::vector<std::pair<std::string, std::vector<Field>>> kinds{
      {"edit", {{"edits", list_of(edit_note)}}},
      {"delete", {{"ids", list_of(number)}}},
      {"place", {{"track", integer}, {"at", number}, {"notes", list_of(clip_note)}, {"initializeLength", number, true}}},
      {"cycle", {{"start", number}, {"end", number}}},
      {"length", {{"length", number}}},
      {"locate", {{"at", number}}},
      {"chooseTake", {{"group", number}, {"take", number}}},
      {"deleteTake", {{"group", number}, {"take", number}}},
      {"regionMove", {{"layer", integer}, {"delta", number}, {"track", integer, true}}},
      {"regionLoop", {{"layer", integer}, {"times", number}}},
      {"regionCopy", {{"layer", integer}}},
      {"regionDuplicate", {{"layer", integer}}},
      {"regionDuplicateAt", {{"layer", integer}, {"track", integer}, {"at", number}}},
      {"regionDelete", {{"layer", integer}}},
      {"regionSplit", {{"layer", integer}, {"at", number}}},
      {"regionPaste", {{"clip", Value::object()}, {"track", integer}, {"at", number}}},
      {"clearTrack", {{"track", integer}}},
      {"regionTrim", {{"layer", integer}, {"start", number}, {"end", number}}},
  };
  Value any = Value::array();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    Value by_name = Value::object();
    by_name["enum"] = Value::array({kinds[i].first});
    // The integer type stays beside the enum because an enum compares by numeric value: 5.0 equals
    // 5 there, and only the type refuses it.
    Value by_number = unsigned_integer();
    by_number["enum"] = Value::array({i});
    Value tag = Value::object();
    tag["anyOf"] = Value::array({by_name, by_number});
    any.push_back(record(kinds[i].second, true, &tag));
  }
  Value v = Value::object();
  v["anyOf"] = any;
  return v;
}

// Built from the inside out, notes and audio first, then regions, then the clip. All these records
// are open, so an unknown key in an object does not make a clip invalid.
Value clip_schema() {
  const Value number = type("number");
  Value u8 = unsigned_integer();
  u8["maximum"] = 255;
  const Value note = record({{"beat", number}, {"duration", number}, {"midi", number}, {"velocity", number},
                             {"raw", number, true}},
                            false);
  const Value audio = record({{"id", type("string")}, {"at", number}}, false);
  // Four fields are required and five optional, so the array form holds four to nine items. The
  // case that ends in true has nine and passes; the one with a further 0 has ten and is refused.
  const Value region = record({{"track", unsigned_integer()}, {"start", number}, {"end", number}, {"notes", list_of(note)},
                               {"audio", audio, true}, {"loopEnd", number, true}, {"group", number, true},
                               {"take", number, true}, {"active", type("boolean"), true}},
                              false);
  // Any string is a good kind at this level, which is why the cases may use "x". The version must
  // fit 0 to 255, so 256 is refused, and so is 2.0.
  return record({{"kind", type("string")}, {"version", u8}, {"regions", list_of(region)}}, false);
}

// Runs each document through our reader and collects the verdicts, then asks Python about the same
// documents in a single run and compares the two lists item by item.
TEST(TimelineSchemaOracle, ReadersAndDraftFourSchemasAgree) {
  const std::vector<std::string_view> actions{
      R"({"kind":"locate","at":4096})",
      R"({"kind":5,"at":1.5})",
      R"({"kind":5.0,"at":1})",
      R"({"kind":"locate"})",
      R"({"kind":"locate","at":1,"beat":2})",
      R"({"kind":"locate","at":"1"})",
      R"({"kind":"locate","at":null})",
      R"({"kind":"jump","at":1})",
      R"({"kind":18})",
      R"({"at":1})",
      R"("locate")",
      R"(5)",
      R"(["locate",3])",
      R"(["locate"])",
      R"(["locate",3,4])",
      R"([5,3])",
      R"({"kind":"regionCopy","layer":2})",
      R"({"kind":"regionCopy","layer":2.0})",
      R"({"kind":"regionCopy","layer":-2})",
      R"({"kind":"regionCopy","layer":true})",
      R"({"kind":"regionMove","layer":1,"delta":-3})",
      R"({"kind":"regionMove","layer":1,"delta":-3,"track":null})",
      R"({"kind":"regionMove","layer":1,"delta":-3,"track":2})",
      R"({"kind":"regionMove","layer":1,"delta":-3,"track":2.5})",
      R"(["regionMove",1,-3])",
      R"(["regionMove",1,-3,null])",
      R"({"kind":"edit","edits":[{"id":1}]})",
      R"({"kind":"edit","edits":[{"id":1,"beat":null,"midi":61}]})",
      R"({"kind":"edit","edits":[{"id":1,"pitch":3}]})",
      R"({"kind":"edit","edits":[{"beat":1}]})",
      R"({"kind":"edit","edits":[[1,2]]})",
      R"({"kind":"edit","edits":[[1,2,3,4,5,6]]})",
      R"({"kind":"edit","edits":{}})",
      R"({"kind":"delete","ids":[1,2.5,-3]})",
      R"({"kind":"delete","ids":["1"]})",
      R"({"kind":"place","track":0,"at":0,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":0.5,"tag":1}]})",
      R"({"kind":"place","track":0,"at":0,"notes":[{"beat":0,"duration":1,"midi":60}]})",
      R"({"kind":"place","track":0,"at":0,"notes":[[0,1,60,0.5]],"initializeLength":8})",
      R"({"kind":"place","track":0,"at":0,"notes":[[0,1,60,0.5,1]]})",
      R"({"kind":"place","track":0,"at":0,"notes":[],"initializeLength":null})",
      R"({"kind":"regionPaste","clip":null,"track":0,"at":0})",
      R"({"kind":"regionPaste","track":0,"at":0})",
      R"({"kind":"regionTrim","layer":0,"start":1,"end":2})",
      R"({"kind":"chooseTake","group":1,"take":2})",
  };
  const std::vector<std::string_view> clips{
      R"({"kind":"vorn-regions","version":2,"regions":[]})",
      R"({"kind":"vorn-regions","version":2.0,"regions":[]})",
      R"({"kind":"vorn-regions","version":256,"regions":[]})",
      R"({"kind":"vorn-regions","version":2})",
      R"({"kind":"vorn-regions","version":2,"regions":[],"extra":1})",
      R"(["vorn-regions",2,[]])",
      R"(["vorn-regions",2,[],1])",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":0,"end":1,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":0.5}]}]})",
      R"({"kind":"x","version":1,"regions":[{"track":-1,"start":0,"end":1,"notes":[]}]})",
      R"({"kind":"x","version":1,"regions":[{"track":1.0,"start":0,"end":1,"notes":[]}]})",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":0,"end":1}]})",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":0,"end":1,"notes":[],"loopEnd":null,"group":null,"active":null}]})",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":0,"end":1,"notes":[],"active":1}]})",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":0,"end":1,"notes":[],"audio":{"id":"a","at":0}}]})",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":0,"end":1,"notes":[],"audio":["a",0,1]}]})",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":0,"end":1,"notes":[],"audio":{"id":3,"at":0}}]})",
      R"({"kind":"x","version":1,"regions":[[0,0,1,[[0,1,60,0.5,null]]]]})",
      R"({"kind":"x","version":1,"regions":[[0,0,1,[[0,1,60]]]]})",
      R"({"kind":"x","version":1,"regions":[[0,0,1,[],null,null,1,2,true]]})",
      R"({"kind":"x","version":1,"regions":[[0,0,1,[],null,null,1,2,true,0]]})",
      R"({"kind":"x","version":1,"regions":[{"track":0,"start":"0","end":1,"notes":[]}]})",
  };
  Value job = Value::object();
  // The positions matter: 0 is the action schema and 1 the clip schema, and each case below names
  // its schema by that number.
  job["schemas"] = Value::array({action_schema(), clip_schema()});
  Value cases = Value::array();
  // Filled in step with the cases, actions first and clips after them, so one index finds both
  // verdicts on a document.
  std::vector<bool> ours;
  for (const std::string_view text : actions) {
    const Value v = doc(text);
    cases.push_back(Value::array({0, v}));
    ours.push_back(vorn_core::timeline_notes::wire::TimelineAction::read(v).has_value());
  }
  for (const std::string_view text : clips) {
    const Value v = doc(text);
    cases.push_back(Value::array({1, v}));
    ours.push_back(vorn_core::looper::region_clip::read(v).has_value());
  }
  job["cases"] = cases;
  const Value verdicts = run_oracle(job);
  // Must stop the test on a mismatch, since a failed Python run yields an empty array and the loop
  // indexes by our own count.
  ASSERT_EQ(verdicts.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // Finds the text for the failure message. There are 44 actions, so index 43 is the last of
    // them and index 44 is the first clip.
    const std::string_view text = i < actions.size() ? actions[i] : clips[i - actions.size()];
    EXPECT_EQ(*json::as_bool(verdicts[i]), ours[i]) << text;
  }
}

}  // namespace
