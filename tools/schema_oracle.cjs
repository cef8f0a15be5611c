// The instrument tests' ajv oracle for the two JSON Schemas, the input of
// tools/schema_oracle.py:
//
//   node schema_oracle.cjs <node_modules folder> <input.json>
//
// Compiles each schema with Ajv2020 in strict mode (a misspelt keyword or an
// unresolved "$ref" fails the compile), judges every case, prints one line
// per disagreement, then "ok".
"use strict";
const fs = require("fs");
const path = require("path");
const Ajv2020 = require(path.resolve(process.argv[2], "ajv/dist/2020")).default;

const data = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: false });
const ids = {};
for (const [name, schema] of Object.entries(data.schemas)) {
  try {
    ajv.addSchema(schema);
    ajv.getSchema(schema.$id);
    ids[name] = schema.$id;
  } catch (error) {
    console.log(name, "does not compile:", error.message);
  }
}
for (const c of data.cases) {
  if (!ids[c.schema]) continue;
  const refs = c.refs.length ? c.refs : [""];
  const valid = refs.some((ref) => {
    const check = ajv.getSchema(ids[c.schema] + ref);
    if (!check) {
      console.log(c.label, "no schema at", ref);
      return false;
    }
    return check(c.document);
  });
  if (valid !== c.valid) {
    let errors = [];
    if (!valid) {
      const check = ajv.getSchema(ids[c.schema] + refs[0]);
      check(c.document);
      errors = (check.errors || []).slice(0, 3).map((e) => e.instancePath + " " + e.message);
    }
    console.log(c.label, valid ? "valid" : "invalid", JSON.stringify(errors));
  }
}
console.log("ok");
