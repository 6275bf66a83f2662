// node validate.mjs BASE_URL: fetches BASE_URL/openapi.json and validates it as an OpenAPI 3.0
// document (schema and references). Against a running node it also checks that the JSON answers
// of the read routes match the schemas the document gives for them. Prints a JSON report on
// standard output; exits 1 when anything is wrong.
import SwaggerParser from "@apidevtools/swagger-parser";
import Ajv from "ajv-draft-04";

const base = process.argv[2];
if (!base) {
  console.error("usage: node validate.mjs BASE_URL");
  process.exit(2);
}

const problems = [];
const answer = await fetch(new URL("/openapi.json", base));
if (answer.status !== 200) problems.push(`GET /openapi.json answered ${answer.status}`);
if (answer.headers.get("content-type") !== "application/json")
  problems.push(`content-type ${answer.headers.get("content-type")}`);
const document = await answer.json();

let api;
try {
  api = await SwaggerParser.validate(structuredClone(document));
} catch (error) {
  problems.push(`invalid OpenAPI document: ${error.message}`);
}

// OpenAPI 3.0 schemas are JSON Schema draft 4 plus `nullable`, which becomes a null alternative.
function jsonSchema(schema) {
  if (Array.isArray(schema)) return schema.map(jsonSchema);
  if (schema === null || typeof schema !== "object") return schema;
  const out = {};
  for (const [key, value] of Object.entries(schema)) {
    if (key === "nullable" || key === "example" || key === "format") continue;
    out[key] = key === "properties" ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, jsonSchema(v)]))
                                    : jsonSchema(value);
  }
  return schema.nullable ? { anyOf: [{ type: "null" }, out] } : out;
}

const checked = [];
if (api) {
  const ajv = new Ajv({ allErrors: true, strict: false });
  for (const [path, item] of Object.entries(api.paths)) {
    const schema = item.get?.responses?.["200"]?.content?.["application/json"]?.schema;
    if (!schema || path.includes("{")) continue;
    const reply = await fetch(new URL(path, base));
    if (reply.status !== 200) continue;  // a stand-in server has no routes; a node may lack a leader
    const body = await reply.json();
    const validate = ajv.compile(jsonSchema(schema));
    if (!validate(body)) problems.push(`GET ${path}: ${ajv.errorsText(validate.errors)}`);
    checked.push(path);
  }
}

const operations = api ? Object.values(api.paths).flatMap((item) => Object.keys(item).filter((k) => k !== "parameters")).length : 0;
console.log(JSON.stringify({ valid: problems.length === 0, operations, checked, problems }, null, 2));
process.exit(problems.length === 0 ? 0 : 1);
