// tools/list against the whole tool table, and every tool the server's
// instructions and built-in prompts name is one it lists.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const timeouts = { timeout: 60_000 * slowdown };

// The whole tool table, in its order: name, title, and the read-only,
// destructive and idempotent hints. The three render tools may save a phrase
// into the library (save_phrase), so none of them is read-only.
const table = [
  ['list_skills', 'List skills', 1, 0, 1], ['get_skill', 'Read a skill', 1, 0, 1], ['save_skill', 'Save a skill', 0, 1, 0],
  ['list_blocks', 'List blocks', 1, 0, 1], ['list_instruments', 'List instruments', 1, 0, 1],
  ['get_instrument', 'Get an instrument', 1, 0, 1], ['put_instrument', 'Put an instrument', 0, 1, 1],
  ['validate_instrument', 'Validate an instrument', 1, 0, 1], ['patch_instrument', 'Patch an instrument', 0, 1, 0],
  ['remove_instrument', 'Remove an instrument', 0, 1, 0], ['describe_parameters', 'Describe parameters', 1, 0, 1],
  ['list_characters', 'List characters', 1, 0, 1], ['get_character', 'Get a character', 1, 0, 1],
  ['put_character', 'Put a character', 0, 1, 1], ['apply_character', 'Apply a character', 0, 1, 0],
  ['render_phrase', 'Render a phrase', 0, 0, 1], ['compare_to_reference', 'Compare to a reference', 0, 0, 1],
  ['compare_tone', 'Compare tone', 0, 0, 1], ['analyze_audio', 'Analyze a recording', 1, 0, 1],
  ['get_song_sound', "Get the song's sound", 1, 0, 1], ['capture_instrument', 'Capture an instrument', 0, 1, 0],
  ['capture_character', 'Capture a character', 0, 1, 0], ['list_chains', 'List rack chains', 1, 0, 1],
  ['get_chain', 'Get a rack chain', 1, 0, 1], ['put_chain', 'Put a rack chain', 0, 1, 1],
  ['get_song_drums', 'Read the open song\u2019s drums', 1, 0, 1],
  ['put_song_drums', 'Place an editable drum pattern in the open song', 0, 1, 0],
  ['edit_song_drum_steps', 'Edit hits in an existing drum pattern', 0, 1, 0],
  ['analyze_drum_reference', 'Transcribe drums from a reference', 1, 0, 1],
  ['get_song_arrangement', "Read the open song's arrangement", 1, 0, 1],
  ['edit_song_arrangement', "Edit the open song's arrangement", 0, 1, 0],
  ['sequence_song_copy', 'Arrange a new editable song copy', 0, 0, 0],
  ['master_song_export', 'Engineer and export a song master', 0, 0, 0],
];
const names = table.map(([name]) => name);

let dirs;
let client;

before(async () => {
  dirs = makeRoot('mentions');
  const transport = new StdioClientTransport({ command: exe, args: serverArgs(dirs), env: serverEnv(dirs), stderr: 'pipe' });
  client = new Client({ name: 'vorn-mentions-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  removeRoot(dirs);
});

const mentioned = (text) => names.filter((name) => new RegExp(`(^|[^a-z0-9_])${name}($|[^a-z0-9_])`).test(text));

test('tools/list is the whole table, in order', async () => {
  assert.equal(table.length, 33);
  const { tools } = await client.listTools(undefined, timeouts);
  const got = tools.map((t) => [t.name, t.title, Number(t.annotations.readOnlyHint),
    Number(t.annotations.destructiveHint), Number(t.annotations.idempotentHint)]);
  assert.deepEqual(got, table);
  for (const t of tools) {
    assert.equal(t.annotations.title, t.title);
    assert.equal(t.annotations.openWorldHint, false);
    assert.deepEqual(Object.keys(t.annotations), ['title', 'readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint']);
  }
});

test('the instructions and prompts name only listed tools', async () => {
  const listed = new Set((await client.listTools(undefined, timeouts)).tools.map((t) => t.name));
  const texts = { instructions: client.getInstructions() ?? '' };
  assert.ok(texts.instructions.length > 0);
  const { prompts } = await client.listPrompts(undefined, timeouts);
  for (const p of prompts) {
    const got = await client.getPrompt({ name: p.name }, timeouts);
    texts[p.name] = got.messages.map((m) => m.content.text ?? '').join('\n');
  }
  for (const [source, text] of Object.entries(texts)) {
    for (const name of mentioned(text)) assert.ok(listed.has(name), `${source} names ${name}`);
  }
  // What the landed instructions name of the live song tools.
  for (const name of ['get_song_arrangement', 'edit_song_arrangement', 'sequence_song_copy'])
    assert.ok(mentioned(texts.instructions).includes(name), name);
});

// Every input schema is a valid 2020-12 schema to python-jsonschema and
// compiles in the pinned ajv.
test('every input schema passes both validators', async () => {
  const { tools } = await client.listTools(undefined, timeouts);
  // Union types ("object" or "string" for a definition) are meant.
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
  for (const t of tools) assert.doesNotThrow(() => ajv.compile(t.inputSchema), t.name);
  const checked = spawnSync('/usr/bin/python3', ['-c', `
import json, sys
from jsonschema import Draft202012Validator
for t in json.load(sys.stdin):
    Draft202012Validator.check_schema(t["inputSchema"])
print("ok")`], { input: JSON.stringify(tools), encoding: 'utf8' });
  assert.equal(checked.status, 0, checked.stderr);
  assert.equal(checked.stdout.trim(), 'ok');
});
