// Every tool the server's instructions and built-in prompts name is one it
// lists, or one still waiting for its area to land (the list below, by text).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const timeouts = { timeout: 60_000 * slowdown };

// The whole tool table, in its order.
const table = ['list_skills', 'get_skill', 'save_skill', 'list_blocks', 'list_instruments', 'get_instrument',
  'put_instrument', 'validate_instrument', 'patch_instrument', 'remove_instrument', 'describe_parameters',
  'list_characters', 'get_character', 'put_character', 'apply_character', 'render_phrase', 'compare_to_reference',
  'compare_tone', 'analyze_audio', 'get_song_sound', 'capture_instrument', 'capture_character', 'list_chains',
  'get_chain', 'put_chain', 'get_song_drums', 'put_song_drums', 'edit_song_drum_steps', 'analyze_drum_reference',
  'get_song_arrangement', 'edit_song_arrangement', 'sequence_song_copy', 'master_song_export'];

const waiting = {
  instructions: ['sequence_song_copy'],
  'edit-my-arrangement': ['sequence_song_copy'],
};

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

const mentioned = (text) => table.filter((name) => new RegExp(`(^|[^a-z0-9_])${name}($|[^a-z0-9_])`).test(text));

test('the instructions and prompts name only listed or waiting tools', async () => {
  assert.equal(table.length, 33);
  const listed = new Set((await client.listTools(undefined, timeouts)).tools.map((t) => t.name));
  for (const name of listed) assert.ok(table.includes(name), name);
  const texts = { instructions: client.getInstructions() ?? '' };
  assert.ok(texts.instructions.length > 0);
  const { prompts } = await client.listPrompts(undefined, timeouts);
  for (const p of prompts) {
    const got = await client.getPrompt({ name: p.name }, timeouts);
    texts[p.name] = got.messages.map((m) => m.content.text ?? '').join('\n');
  }
  for (const [source, text] of Object.entries(texts)) {
    for (const name of mentioned(text)) {
      assert.ok(listed.has(name) || (waiting[source] ?? []).includes(name), `${source} names ${name}`);
    }
  }
  // What waits is still waiting: a tool that lands comes off the list.
  for (const [source, names] of Object.entries(waiting)) {
    for (const name of names) assert.ok(!listed.has(name), `${name} is listed now; take it off ${source}'s list`);
  }
});
