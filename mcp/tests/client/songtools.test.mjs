// The live song tools as an agent client sees them with no app running: their
// schemas compile in the pinned ajv, and on the bound table the server
// refuses exactly what ajv refuses; what passes reaches the (absent) app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const timeouts = { timeout: 60_000 * slowdown };
const live = ['get_song_drums', 'put_song_drums', 'edit_song_drum_steps', 'get_song_arrangement', 'edit_song_arrangement'];
let dirs;
let client;
let rows;

before(async () => {
  dirs = makeRoot('songtools');
  const transport = new StdioClientTransport({ command: exe, args: serverArgs(dirs), env: serverEnv(dirs), stderr: 'pipe' });
  client = new Client({ name: 'vorn-songtools-test', version: '1.0.0' });
  await client.connect(transport);
  rows = Object.fromEntries((await client.listTools(undefined, timeouts)).tools.map((t) => [t.name, t]));
});

after(async () => {
  await client?.close();
  removeRoot(dirs);
});

const guard = { session: 'ab12', song_id: 's', revision: 0 };
const hit = (i) => ({ voice: i % 12, step: i % 64 });
const hits = (n) => Array.from({ length: n }, (_, i) => hit(i));
const put = (pattern, more = {}) => ({ ...guard, pattern, ...more });
const edit = (action) => ({ ...guard, action });
const note = { beat: 0, duration: 1, midi: 60, velocity: 1 };

const cases = [
  ['get_song_drums', {}],
  ['get_song_drums', { slot: 128 }],
  ['put_song_drums', put({ length: 16, hits: hits(768) })],
  ['put_song_drums', put({ length: 16, hits: hits(769) })],
  ['put_song_drums', put({ length: 16, hits: [] })],
  ['put_song_drums', put({ length: 16, hits: [{ voice: 0, step: 0, nudge: -231 }] })],
  ['put_song_drums', put({ length: 16, hits: [{ voice: 0, step: 0, nudge: -230 }, { voice: 0, step: 1, nudge: 230 }] })],
  ['put_song_drums', put({ length: 65, hits: [hit(0)] })],
  ['put_song_drums', put({ length: 1, hits: [hit(0)] }, { start_bar: 1025 })],
  ['put_song_drums', { ...put({ length: 1, hits: [hit(0)] }), session: 'a'.repeat(49) }],
  ['put_song_drums', { ...put({ length: 1, hits: [hit(0)] }), revision: -1 }],
  ['edit_song_drum_steps', { ...guard, changes: [{ voice: 0, step: 0, ratchet: 9 }] }],
  ['edit_song_drum_steps', { ...guard, changes: [{ voice: 0, step: 0, ratchet: 8, probability: 100 }] }],
  ['get_song_arrangement', { limit: 513 }],
  ['get_song_arrangement', { track: 6 }],
  ['get_song_arrangement', { track: 5, limit: 512, offset: 1e9 }],
  ['edit_song_arrangement', edit({ kind: 'place', track: 0, at: 0, notes: [{ ...note, beat: 4096.5 }] })],
  ['edit_song_arrangement', edit({ kind: 'place', track: 0, at: 0, notes: [{ ...note, beat: 4096 }] })],
  ['edit_song_arrangement', edit({ kind: 'place', at: 0, notes: [note] })],
  ['edit_song_arrangement', edit({ kind: 'regionMove', layer: 0, delta: -2 })],
  ['edit_song_arrangement', edit({ kind: 'duck', strip: 'drums', start: 0, end: 4, depth_db: 0 })],
  ['edit_song_arrangement', edit({ kind: 'duck', strip: 'drums', start: 0, end: 4, depth_db: -96.5 })],
  ['edit_song_arrangement', edit({ kind: 'duck', strip: 'drums', start: 0, end: 4, depth_db: -96 })],
  ['edit_song_arrangement', edit({ kind: 'volume', strip: 'master', points: [[0, 1, 2]] })],
  ['edit_song_arrangement', edit({ kind: 'volume', strip: 'master', points: [[0, 1], [4, 2]] })],
  ['edit_song_arrangement', edit({ kind: 'clear_volume', strip: 'track6' })],
  ['edit_song_arrangement', edit({ kind: 'clear_volume', strip: 'track5' })],
];

test('the live rows compile in ajv and the server refuses what ajv refuses', async () => {
  const ajv = new Ajv2020({ strict: true, allErrors: false });
  const check = {};
  for (const name of live) {
    assert.ok(rows[name], `${name} is listed`);
    check[name] = ajv.compile(rows[name].inputSchema);
  }
  for (const [name, args] of cases) {
    const valid = check[name](args);
    const got = await client.callTool({ name, arguments: args }, undefined, timeouts);
    const text = got.content.map((c) => c.text ?? '').join('\n');
    assert.equal(got.isError, true, `${name} ${text}`);
    // No app runs here: what passes the check fails at the session file.
    const reachedApp = text.includes('Open the matching version of VORN to use live song controls (');
    assert.equal(reachedApp, valid, `${name} ${JSON.stringify(args).slice(0, 120)}: ajv ${valid}, server: ${text}`);
  }
});

test('titles, hints and the answer with no app', async () => {
  assert.equal(rows.get_song_drums.title, 'Read the open song\u2019s drums');
  assert.equal(rows.get_song_arrangement.title, "Read the open song's arrangement");
  assert.equal(rows.edit_song_arrangement.title, "Edit the open song's arrangement");
  assert.deepEqual(rows.put_song_drums.annotations, {
    title: 'Place an editable drum pattern in the open song', readOnlyHint: false, destructiveHint: true,
    idempotentHint: false, openWorldHint: false,
  });
  const got = await client.callTool({ name: 'get_song_drums', arguments: {} }, undefined, timeouts);
  assert.equal(got.isError, true);
  assert.match(got.content[0].text, /^Open the matching version of VORN to use live song controls \(No such file or directory\)\.$/);
});
