// master_song_export as an agent client uses it, through the protocol SDK's
// client, against a scripted app on the session socket that answers with a
// capture recorded as the app builds it (master-capture.json): the row, a
// real master through the worker and the bounce, and what kills leave.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import Ajv2020 from 'ajv/dist/2020.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { alive, exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown, workerChildren } from './support.mjs';

const timeouts = { timeout: 300_000 * slowdown, resetTimeoutOnProgress: true };
const recorded = JSON.parse(fs.readFileSync(new URL('./master-capture.json', import.meta.url), 'utf8'));
const guard = { session: recorded.session, song_id: recorded.song_id, revision: recorded.revision };

let dirs;
let app;
let client;
let socketDir;

// The app's side of the socket: every request gets the capture, rooted at
// this test's library.
function serveCapture() {
  const id = crypto.randomBytes(16).toString('hex');
  socketDir = path.join('/tmp', `vorn-agent-${id}`);
  fs.mkdirSync(socketDir, { mode: 0o700 });
  fs.writeFileSync(path.join(dirs.data, 'agent-session'), id);
  const server = net.createServer((socket) => {
    let got = '';
    socket.on('data', (chunk) => {
      got += chunk;
      if (!got.includes('\n')) return;
      const answer = { result: { ...recorded, library: dirs.library } };
      socket.end(JSON.stringify(answer) + '\n');
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(path.join(socketDir, 'song.sock'), () => resolve(server)));
}

async function connect() {
  const transport = new StdioClientTransport({ command: exe, args: serverArgs(dirs), env: serverEnv(dirs), stderr: 'pipe' });
  const c = new Client({ name: 'vorn-master-test', version: '1.0.0' });
  await c.connect(transport);
  return c;
}

const exportsDir = () => path.join(dirs.data, 'Exports');
const staged = () => (fs.existsSync(exportsDir()) ? fs.readdirSync(exportsDir()).filter((n) => n.startsWith('.vorn-master-')) : []);
const textOf = (result) => result.content.map((c) => c.text ?? '').join('\n');

before(async () => {
  dirs = makeRoot('mastering');
  for (const sub of ['instruments', 'characters', 'chains']) fs.mkdirSync(path.join(dirs.library, sub), { recursive: true });
  app = await serveCapture();
  client = await connect();
});

after(async () => {
  await client?.close();
  app?.close();
  fs.rmSync(socketDir, { recursive: true, force: true });
  removeRoot(dirs);
});

test('the row and its schema', async () => {
  const { tools } = await client.listTools(undefined, timeouts);
  const row = tools.find((t) => t.name === 'master_song_export');
  assert.ok(row);
  assert.equal(tools.at(-1).name, 'master_song_export');
  assert.equal(row.title, 'Engineer and export a song master');
  assert.deepEqual(row.annotations, { title: row.title, readOnlyHint: false, destructiveHint: false,
    idempotentHint: false, openWorldHint: false });
  const check = new Ajv2020({ strict: true }).compile(row.inputSchema);
  assert.ok(check({ ...guard, mix: [{ strip: 'drums', level_db: -3 }], ceiling_dbtp: -0.1 }));
  assert.ok(!check({ ...guard, ceiling_dbtp: 0 }));
  assert.ok(!check({ ...guard, mix: [{ strip: 'track6', pan: 0 }] }));
});

test('a master through the worker, then the next free name', async () => {
  const progress = [];
  const first = await client.callTool({ name: 'master_song_export', arguments: guard }, undefined,
    { ...timeouts, onprogress: (p) => progress.push(p.message) });
  assert.equal(first.isError ?? false, false, textOf(first));
  const answer = first.structuredContent;
  assert.equal(answer.path, path.join(fs.realpathSync(dirs.data), 'Exports', 'Song master.wav'));
  assert.deepEqual(Object.keys(answer).slice(-3), ['path', 'song_id', 'revision']);
  assert.equal(answer.song_id, 'song-1');
  assert.equal(answer.revision, 7);
  assert.match(first.content[0].text, /^Exported .*Song master\.wav at -1[34]\.\d LUFS and -\d+\.\d dBTP\.$/);
  for (const step of ["rendering the open song through VORN's mixer", 'measuring the mix and mastering the stereo output',
    'encoding and verifying the finished 24-bit WAV']) assert.ok(progress.includes(step), step);
  assert.ok(Math.abs(answer.integrated_lufs + 14) <= 0.5, String(answer.integrated_lufs));
  assert.ok(answer.true_peak_dbtp <= -1);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
    'stream=codec_name,sample_rate,channels,duration_ts', '-of', 'json', answer.path], { encoding: 'utf8' });
  const stream = JSON.parse(probe.stdout).streams[0];
  assert.deepEqual([stream.codec_name, stream.sample_rate, stream.channels, stream.duration_ts],
    ['pcm_s24le', '48000', 2, answer.frames]);

  const second = await client.callTool({ name: 'master_song_export', arguments: { ...guard, fade_out_seconds: 0.5 } },
    undefined, timeouts);
  assert.equal(second.isError ?? false, false, textOf(second));
  assert.equal(path.basename(second.structuredContent.path), 'Song master 2.wav');
  assert.ok(second.structuredContent.frames < answer.frames);
  assert.deepEqual(staged(), []);
});

// Kills: a server killed mid-master leaves its staged folder, which a
// server started meanwhile leaves alone (it is locked) and the next start
// after the kill removes; a worker killed alone is an error of the call.
test('kills leave no master, and the next start clears what a killed server staged', async () => {
  const killed = await connect();
  const pid = killed.transport.pid;
  let workers = [];
  const rendering = new Promise((resolve) => {
    killed.callTool({ name: 'master_song_export', arguments: { ...guard, name: 'Killed' } }, undefined,
      { ...timeouts, onprogress: (p) => {
        if (p.message.startsWith('rendering')) {
          workers = workerChildren(pid);
          resolve();
        }
      } }).catch(() => {});
  });
  await rendering;
  const held = staged();
  assert.equal(held.length, 1);
  // Another server starting now finds the folder locked.
  const beside = await connect();
  await beside.listTools(undefined, timeouts);
  assert.deepEqual(staged(), held);
  await beside.close();

  process.kill(pid, 'SIGKILL');
  const end = Date.now() + 60_000 * slowdown;
  while ((alive(pid) || workers.some(alive)) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.ok(!workers.some(alive), 'the worker outlived its server');
  await killed.close().catch(() => {});
  assert.ok(!fs.readdirSync(exportsDir()).some((n) => n.startsWith('Killed')));
  assert.deepEqual(staged(), held);

  const next = await connect();
  try {
    await next.listTools(undefined, timeouts);
    assert.deepEqual(staged(), []);
    // The worker alone killed: the call fails and nothing is published.
    const nextPid = next.transport.pid;
    const call = next.callTool({ name: 'master_song_export', arguments: { ...guard, name: 'Worker killed' } }, undefined,
      { ...timeouts, onprogress: (p) => {
        if (p.message.startsWith('rendering')) for (const w of workerChildren(nextPid)) process.kill(w, 'SIGKILL');
      } });
    const result = await call;
    assert.equal(result.isError, true);
    assert.match(textOf(result), /the worker stopped without an answer \(/);
    assert.ok(!fs.readdirSync(exportsDir()).some((n) => n.startsWith('Worker killed')));
    assert.deepEqual(staged(), []);
  } finally {
    await next.close();
  }
});
