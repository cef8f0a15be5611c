// The live song tools end to end: the built VORN.app (a copy) runs on the
// virtual display with a data folder of its own, and the protocol SDK's
// client drives vorn-mcp on the same folder, as an agent does. The app is
// then killed, restarted and quit, and the tools say so.
//
// VORN_MCP names vorn-mcp, VORN_APP the VORN.app bundle to copy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const bundle = process.env.VORN_APP;
if (!bundle) throw new Error('VORN_APP names the VORN.app bundle to run');
const timeouts = { timeout: 60_000 * slowdown };
const WAIT = 60_000 * slowdown;
const notRunning = 'Open the matching version of VORN to use live song controls (';
const stale = 'The session, song, or revision changed. Read the song again before editing.';

let dirs;
let client;
let app;
let appLog;
const serverLog = [];
const ids = [];  // every session the app opened, for their folders in /tmp

const sessionFile = () => path.join(dirs.data, 'agent-session');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe) {
  const end = Date.now() + WAIT;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}; the app said:\n${appLog?.join('') ?? ''}`);
    await sleep(200);
  }
}

// Starts the app; resolves once it has written a session id other than `old`.
async function startApp(old) {
  const copy = path.join(dirs.root, 'VORN.app');
  if (!fs.existsSync(copy)) fs.cpSync(bundle, copy, { recursive: true, verbatimSymlinks: true });
  const env = {
    ...process.env, VORN_DESKTOP_DATA_DIR: dirs.data, HOME: dirs.home, VORN_AUDIO_OUTPUT: 'virtual',
    VORN_DESKTOP_SILENT: '1', NO_AT_BRIDGE: '1', ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
  };
  delete env.VORN_DESKTOP_QA_DIR;
  appLog = [];
  app = spawn(path.join(copy, 'Contents', 'MacOS', 'vorn-desktop'), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  app.stderr.on('data', (d) => appLog.push(String(d)));
  return waitFor('agent-session', () => {
    try {
      const id = fs.readFileSync(sessionFile(), 'utf8');
      if (id && id !== old) ids.push(id);
      return id && id !== old ? id : null;
    } catch {
      return null;
    }
  });
}

function stopApp(signal) {
  if (!app || app.exitCode !== null || app.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => app.once('exit', resolve));
  app.kill(signal);
  return exited;
}

async function call(name, args) {
  let got;
  try {
    got = await client.callTool({ name, arguments: args }, undefined, timeouts);
  } catch (error) {
    error.message += `; the server said:\n${serverLog.join('').slice(-20_000)}`;
    throw error;
  }
  return { ...got, text: got.content?.[0]?.text ?? '' };
}

async function ok(name, args) {
  const got = await call(name, args);
  assert.equal(got.isError, false, `${name}: ${got.text}`);
  return got;
}

const guard = (read) => ({ session: read.session, song_id: read.song_id, revision: read.revision });

before(async () => {
  dirs = makeRoot('live');
  await startApp(null);
  const transport = new StdioClientTransport({ command: exe, args: serverArgs(dirs), env: serverEnv(dirs), stderr: 'pipe' });
  // Read as it comes: a report that fills the pipe would otherwise keep a
  // server that died from ever closing, and the call would wait out its
  // whole time limit instead of failing with the report.
  transport.stderr.on('data', (d) => serverLog.push(String(d)));
  client = new Client({ name: 'vorn-live-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  await stopApp('SIGKILL');
  // A killed app leaves its socket folder behind.
  for (const id of ids) fs.rmSync(`/tmp/vorn-agent-${id}`, { recursive: true, force: true });
  removeRoot(dirs);
});

test('drums and arrangement edits reach the open song and are saved', async () => {
  // The app answers once its song is open.
  const first = await waitFor('a drum read', async () => {
    const got = await call('get_song_drums', {});
    return got.isError ? null : got;
  });
  assert.equal(first.text, 'The open song\u2019s editable drums.');
  const read = first.structuredContent;
  assert.equal(typeof read.session, 'string');
  assert.equal(typeof read.song_id, 'string');
  assert.ok(Number.isInteger(read.revision));

  const hits = Array.from({ length: 16 }, (_, step) => ({ voice: step % 4 === 0 ? 0 : 4, step }));
  const placed = await ok('put_song_drums', { ...guard(read), pattern: { length: 16, hits } });
  assert.equal(placed.text, 'Placed and saved the editable drum pattern.');
  const slot = placed.structuredContent.slot;
  const again = (await ok('get_song_drums', { slot })).structuredContent;
  assert.equal(again.hits.length, 16);
  assert.deepEqual(again.hits.filter((h) => h.voice === 0).map((h) => h.step), [0, 4, 8, 12]);

  const moved = await ok('edit_song_drum_steps', { ...guard(again), slot, changes: [{ voice: 0, step: 4, move_to: 5 }] });
  assert.equal(moved.text, 'The drum step edits were processed and saved.');
  const after1 = (await ok('get_song_drums', { slot })).structuredContent;
  assert.deepEqual(after1.hits.filter((h) => h.voice === 0).map((h) => h.step), [0, 5, 8, 12]);

  // A write with the revision read before the move changes nothing.
  const refused = await call('put_song_drums', { ...guard(again), pattern: { length: 16, hits } });
  assert.equal(refused.isError, true);
  assert.equal(refused.text, stale);
  assert.equal((await ok('get_song_drums', { slot })).structuredContent.revision, after1.revision);

  const arrangement = (await ok('get_song_arrangement', {})).structuredContent;
  const notes = [0, 1, 2, 3].map((beat) => ({ beat, duration: 0.5, midi: 60 + beat, velocity: 0.8 }));
  const place = await ok('edit_song_arrangement', { ...guard(arrangement), action: { kind: 'place', track: 0, at: 0, notes } });
  assert.match(place.text, /^VORN applied the timeline edit at revision \d+\.$/);
  const current = (await ok('get_song_arrangement', {})).structuredContent;
  const fade = await ok('edit_song_arrangement', {
    ...guard(current), action: { kind: 'fade_in', strip: 'master', start: 0, end: 2 },
  });
  assert.match(fade.text, /^Updated volume on master at revision \d+ \(\d+ points\)\.$/);

  const back = await ok('get_song_arrangement', { track: 0 });
  assert.match(back.text, /^Open song at [0-9.]+ BPM, \d+ tracks and \d+ MIDI notes in this selection\.$/);
  assert.ok(back.structuredContent.note_count >= 4, back.text);
  assert.ok(Array.isArray(back.structuredContent.automation.master), JSON.stringify(back.structuredContent.automation));

  // The app's own file holds both once its writer has caught up.
  const loop = path.join(dirs.data, 'current-loop.json');
  await waitFor('the edits in current-loop.json', () => {
    try {
      const notesSaved = Number(execFileSync('jq', ['[.layers[]?.notes[]?] | length', loop], { encoding: 'utf8' }));
      const lane = execFileSync('jq', ['.racks.volume.master | length', loop], { encoding: 'utf8' });
      return notesSaved >= 4 && Number(lane) >= 2;
    } catch {
      return false;
    }
  });
});

test("the song's sound, and a track rendered and compared as it plays live, from the app's files", async () => {
  const arrangement = await ok('get_song_arrangement', {});
  const tracks = Number(/(\d+) tracks/.exec(arrangement.text)?.[1]);
  const sound = await ok('get_song_sound', {});
  assert.equal(sound.structuredContent.tracks.length, tracks, sound.text);
  assert.match(sound.text, /^Track 1 \(/);

  const rendered = await ok('render_phrase', { track: 1, notes: [{ key: 60, duration: 0.5, velocity: 0.8 }], tail: 0.3 });
  const s = rendered.structuredContent;
  assert.equal(s.live.track.track, 1);
  assert.ok(Array.isArray(s.live.included) && s.live.included.length > 0, JSON.stringify(s.live));
  assert.match(rendered.text, / as track 1 plays it\. /);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,channels', '-of', 'json', s.wav],
    { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  assert.deepEqual(JSON.parse(probe.stdout).streams[0], { codec_name: 'pcm_f32le', channels: 2 });

  const compared = await ok('compare_tone', { reference: s.wav, track: 1, notes: [{ key: 60, duration: 0.5, velocity: 0.8 }] });
  assert.ok(compared.text.length > 0);
});

test('a master and a song copy of the song open in the app', async () => {
  const read = (await ok('get_song_arrangement', {})).structuredContent;
  const mastered = await ok('master_song_export', { ...guard(read), name: 'Live' });
  const answer = mastered.structuredContent;
  assert.equal(path.basename(answer.path), 'Live.wav');
  const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries',
    'stream=codec_name,sample_rate,channels,duration_ts', '-of', 'json', answer.path], { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  const stream = JSON.parse(probe.stdout).streams[0];
  assert.deepEqual([stream.codec_name, stream.sample_rate, stream.channels, stream.duration_ts],
    ['pcm_s24le', '48000', 2, answer.frames]);
  assert.ok(answer.true_peak_dbtp <= -1, String(answer.true_peak_dbtp));

  const out = path.join(dirs.root, 'copies');
  fs.mkdirSync(out);
  const loop = path.join(dirs.data, 'current-loop.json');
  const before = fs.readFileSync(loop);
  const copied = await ok('sequence_song_copy', {
    ...guard(read), name: 'Mix', output_directory: out, bars: 1,
    parts: [{ track: 0, start_bar: 1, bars: 1, source_layer: 0 }],
  });
  const file = path.join(out, 'Mix.vornsong');
  assert.equal(copied.structuredContent.path, file);
  // The song's master fade from the first test goes with the copy.
  assert.ok(Array.isArray(copied.structuredContent.automation.master), JSON.stringify(copied.structuredContent));
  assert.match(execFileSync('unzip', ['-t', file], { encoding: 'utf8' }), /No errors detected/);
  assert.equal(execFileSync('zipinfo', ['-1', file], { encoding: 'utf8' }).split('\n')[0], 'mimetype');
  assert.deepEqual(fs.readFileSync(loop), before);
});

test('a killed, restarted and quit app', async () => {
  const read = (await ok('get_song_drums', {})).structuredContent;

  await stopApp('SIGKILL');
  assert.ok(fs.existsSync(sessionFile()), 'a killed app leaves agent-session behind');
  const dead = await call('get_song_drums', {});
  assert.equal(dead.isError, true);
  assert.equal(dead.text, `${notRunning}Connection refused).`);

  const id = await startApp(read.session);
  assert.notEqual(id, read.session);
  const fresh = await waitFor('the restarted app', async () => {
    const got = await call('get_song_drums', {});
    return got.isError ? null : got.structuredContent;
  });
  assert.equal(fresh.session, id);
  const old = await call('put_song_drums', { ...guard(read), pattern: { length: 16, hits: [{ voice: 0, step: 0 }] } });
  assert.equal(old.isError, true);
  assert.equal(old.text, stale);

  await stopApp('SIGTERM');
  for (const [name, args] of [['get_song_drums', {}], ['get_song_arrangement', {}],
    ['put_song_drums', { ...guard(read), pattern: { length: 1, hits: [{ voice: 0, step: 0 }] } }]]) {
    const got = await call(name, args);
    assert.equal(got.isError, true);
    assert.ok(got.text.startsWith(notRunning), `${name}: ${got.text}`);
  }
});
