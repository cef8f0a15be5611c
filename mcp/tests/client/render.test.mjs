// render_phrase as an agent client uses it, through the protocol SDK's
// client, with the WAVs read back by ffprobe, ffmpeg and numpy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const timeouts = { timeout: 120_000 * slowdown, resetTimeoutOnProgress: true };

const sine = {
  format: 'vorn.instrument/1',
  id: 'test-sine',
  name: 'Test sine',
  gm_program: 4,
  license: 'CC0-1.0',
  voice: {
    sources: [{ type: 'modal', modes: [{ ratio: 1, level: 1 }] }],
    chain: [{ type: 'lowpass', cutoff: 8000 }],
    envelope: { level: 0.5 },
  },
  bus: [{ type: 'compressor', preset: 'suite' }, { type: 'trim', balance_db: 4.7 }],
  controls: { attack: { seconds: 'attack' }, release: { seconds: 'release', inverse: 'heard' } },
};

// A phrase long and dense enough to be still rendering when it is cancelled.
// Many seconds of work on any machine, however many cores the render uses:
// the organ sounds for as long as its keys are held.
const long = {
  notes: [48, 52, 55, 60, 64, 67, 72, 76].map((key) => ({ key, velocity: 0.8, start: 0, duration: 57 })),
  rate: 192000,
  tail: 3,
};

async function connect(dirs, extraArgs = []) {
  const transport = new StdioClientTransport({
    command: exe,
    args: [...serverArgs(dirs), ...extraArgs],
    env: serverEnv(dirs),
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => stderr.push(chunk));
  const client = new Client({ name: 'vorn-render-test', version: '1.0.0' });
  await client.connect(transport);
  // Every message the server sends, as the client receives it.
  const received = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    deliver(message, extra);
  };
  return { client, transport, stderr, received };
}

function ffprobe(file) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,channels,sample_rate',
    '-of', 'json', file], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout).streams[0];
}

// The chunk sizes of a RIFF WAV, by chunk id.
function chunks(bytes) {
  const found = {};
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    found[id] = { at: at + 8, size };
    at += 8 + size + (size & 1);
  }
  return found;
}

const numpyCheck = `
import json, sys
import numpy as np
raw = open(sys.argv[1], 'rb').read()
pcm = np.frombuffer(raw, dtype='<f4', offset=58).reshape(-1, 2).astype(np.float64)
mono = pcm.mean(axis=1)
window = np.hanning(len(mono))
spectrum = np.abs(np.fft.rfft(mono * window, n=1 << 21))
k = int(np.argmax(spectrum[1:])) + 1
a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-300)
k = k + 0.5 * (a - c) / (a - 2 * b + c)
print(json.dumps({
  'finite': bool(np.isfinite(pcm).all()),
  'peak_db': float(20 * np.log10(np.abs(pcm).max())) if np.abs(pcm).max() > 0 else None,
  'peak_hz': float(k * 48000 / (1 << 21)),
}))
`;

function numpy(file) {
  const run = spawnSync('/usr/bin/python3', ['-c', numpyCheck, file], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

function ebur128(file) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-af', 'ebur128=peak=true', '-f', 'null', '-'],
    { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const summary = run.stderr.slice(run.stderr.lastIndexOf('Summary:'));
  return {
    integrated: Number(/I:\s+(-?[\d.]+) LUFS/.exec(summary)[1]),
    truePeak: Number(/Peak:\s+(-?[\d.]+|-inf) dBFS/.exec(summary)[1]),
  };
}

// The server's own children that are workers.
function workerChildren(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      if (parent === pid && cmdline.includes('--worker')) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const tempFiles = (dirs) =>
  ['work', 'renders'].flatMap((d) => {
    const folder = path.join(dirs.scratch, d);
    return fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => n.endsWith('.tmp')) : [];
  });

const textOf = (result) => result.content[0].text;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let dirs;
let server;

before(async () => {
  dirs = makeRoot('render');
  server = await connect(dirs);
});

after(async () => {
  await server?.client.close();
  for (const line of server.stderr.join('').split('\n').filter((l) => l)) assert.match(line, /^vorn-mcp: /);
  removeRoot(dirs);
});

test('render_phrase is listed with its schema and hints', async () => {
  const { tools } = await server.client.listTools(undefined, timeouts);
  const row = tools.find((t) => t.name === 'render_phrase');
  assert.equal(row.title, 'Render a phrase');
  assert.deepEqual(Object.keys(row.inputSchema.properties), ['instrument', 'definition', 'files_from', 'characters',
    'phrase', 'save_phrase', 'notes', 'controls', 'rate', 'tail', 'detail', 'return_audio', 'track', 'track_state',
    'master']);
  assert.deepEqual(row.inputSchema.required, []);
  assert.equal(row.inputSchema.additionalProperties, false);
  assert.deepEqual(row.inputSchema.properties.rate, { type: 'integer', minimum: 8000, maximum: 192000 });
  assert.deepEqual(row.annotations, { title: 'Render a phrase', readOnlyHint: false, destructiveHint: false,
    idempotentHint: true, openWorldHint: false });
});

test('an inline sine renders, reports and reads back', async () => {
  const progress = [];
  const result = await server.client.callTool(
    { name: 'render_phrase', arguments: { definition: sine, notes: [{ key: 60 }] } },
    undefined, { ...timeouts, onprogress: (p) => progress.push(p) });
  assert.equal(result.isError, false, textOf(result));
  assert.deepEqual(progress.slice(0, 2).map((p) => p.message), ['started', 'rendering']);
  progress.forEach((p, i) => assert.equal(p.progress, i + 1));

  const s = result.structuredContent;
  assert.deepEqual(Object.keys(s), ['wav', 'wav_bytes', 'rate', 'seconds', 'tried_characters', 'report', 'not_included']);
  assert.equal(s.report.definition.builtin, false);
  const renders = path.join(dirs.scratch, 'renders');
  assert.equal(path.dirname(s.wav), renders);
  assert.match(path.basename(s.wav), /^test-sine-[0-9a-f]{16}\.wav$/);
  const mib = (s.wav_bytes / 1048576).toFixed(1);
  assert.ok(textOf(result).startsWith(`Rendered 1 note, ${s.seconds.toFixed(2)} s at 48000 Hz. `), textOf(result));
  assert.ok(textOf(result).includes(`. WAV: ${s.wav} (${mib} MiB). Not included: `), textOf(result));

  const bytes = fs.readFileSync(s.wav);
  assert.equal(bytes.length, s.wav_bytes);
  assert.deepEqual(ffprobe(s.wav), { codec_name: 'pcm_f32le', sample_rate: '48000', channels: 2 });
  const c = chunks(bytes);
  const frames = c.data.size / 8;
  assert.equal(bytes.length, 58 + 8 * frames);
  assert.equal(bytes.readUInt32LE(c.fact.at), frames);

  const measured = numpy(s.wav);
  assert.ok(measured.finite);
  assert.notEqual(measured.peak_db, null, 'not silent');
  const loudness = s.report.loudness;
  assert.ok(Math.abs(measured.peak_db - loudness.sample_peak_dbfs) <= 0.01, `${measured.peak_db} ${loudness.sample_peak_dbfs}`);
  assert.ok(Math.abs(1200 * Math.log2(measured.peak_hz / 261.63)) <= 2, `${measured.peak_hz} Hz`);
  const ff = ebur128(s.wav);
  assert.ok(Math.abs(ff.integrated - loudness.integrated_lufs) <= 0.2, `${ff.integrated} ${loudness.integrated_lufs}`);
  assert.ok(Math.abs(ff.truePeak - loudness.true_peak_dbtp) <= 0.3, `${ff.truePeak} ${loudness.true_peak_dbtp}`);

  // The same call answers the same file with the same bytes; another phrase, another name.
  const again = await server.client.callTool(
    { name: 'render_phrase', arguments: { definition: sine, notes: [{ key: 60 }] } }, undefined, timeouts);
  assert.equal(again.structuredContent.wav, s.wav);
  assert.ok(fs.readFileSync(s.wav).equals(bytes));
  const other = await server.client.callTool(
    { name: 'render_phrase', arguments: { definition: sine, notes: [{ key: 62 }], detail: 'minimal' } },
    undefined, timeouts);
  assert.notEqual(other.structuredContent.wav, s.wav);
  assert.deepEqual(Object.keys(other.structuredContent), ['wav', 'seconds', 'integrated_lufs', 'true_peak_dbtp']);
});

test('glass comes back as audio content', async () => {
  const result = await server.client.callTool(
    { name: 'render_phrase', arguments: { instrument: 'glass', return_audio: true } }, undefined, timeouts);
  assert.equal(result.isError, false, textOf(result));
  assert.equal(result.structuredContent.report.definition.builtin, true);
  assert.match(path.basename(result.structuredContent.wav), /^glass-[0-9a-f]{16}\.wav$/);
  const audio = result.content.find((c) => c.type === 'audio');
  assert.equal(audio.mimeType, 'audio/wav');
  assert.ok(Buffer.from(audio.data, 'base64').equals(fs.readFileSync(result.structuredContent.wav)));
  assert.deepEqual(ffprobe(result.structuredContent.wav), { codec_name: 'pcm_f32le', sample_rate: '48000', channels: 2 });
});

test('bad calls get their exact errors and the server goes on', async () => {
  await assert.rejects(server.client.callTool({ name: 'sing', arguments: {} }, undefined, timeouts),
    (e) => e.code === -32602 && e.message.includes('unknown tool: sing (tools/list gives the available tools)'));
  await server.client.ping(timeouts);
  const cases = [
    [{ notes: [{ key: 60, velocity: 1.5 }] }, 'arguments $.notes[0].velocity: 1.5 is above the maximum 1'],
    [{ instrument: 'glass', definition: sine }, 'arguments $.definition: give instrument or definition, not both'],
    [{ definition: { format: 'vorn.instrument/1' } }, "definition $.id: required field 'id' is missing"],
    [{ instrument: 'glass', notes: [{ key: 60, duration: 57.5 }] },
      'phrase $: plays 60.5 s (last release plus tail); renders are capped at 60 s'],
    [{ instrument: 'Piano' },
      "arguments $.instrument: 'Piano' is not an instrument id (1-64 characters of a-z, 0-9, _ and -, starting with a letter)"],
    [{ instrument: 'glass', master: false },
      'arguments $.track: track_state and master go with track (the track number)'],
  ];
  for (const [args, text] of cases) {
    const result = await server.client.callTool({ name: 'render_phrase', arguments: args }, undefined, timeouts);
    assert.equal(result.isError, true);
    assert.equal(textOf(result), text);
    await server.client.ping(timeouts);
  }
});

test('a track of the open song renders as it plays live, through its strip and the output limiter', async () => {
  fs.writeFileSync(path.join(dirs.data, 'current-loop.json'), JSON.stringify({
    tracks: 2, instruments: ['organ', 'glass'],
    sound: { tracks: [{}, { attitude: { character: 'worn-cassette', axes: [0.4, 0.6] } }] },
  }));
  fs.writeFileSync(path.join(dirs.data, 'settings.json'), JSON.stringify({ mixer: { track1: { level: -6 } } }));
  try {
    const sound = await server.client.callTool({ name: 'get_song_sound', arguments: {} }, undefined, timeouts);
    assert.equal(sound.isError, false, textOf(sound));
    assert.deepEqual(sound.structuredContent.tracks.map((t) => t.instrument), ['organ', 'glass']);
    assert.match(textOf(sound), /^Track 1 \(organ\): the instrument as made/);
    const refused = await server.client.callTool({ name: 'get_song_sound', arguments: { track: 1 } }, undefined, timeouts);
    assert.equal(refused.isError, true);

    const progress = [];
    const result = await server.client.callTool(
      { name: 'render_phrase', arguments: { track: 2, notes: [{ key: 60, duration: 0.5, velocity: 1 }], tail: 0.3 } },
      undefined, { ...timeouts, onprogress: (p) => progress.push(p) });
    assert.equal(result.isError, false, textOf(result));
    assert.ok(progress.some((p) => p.message === "the track's strip, the master and the output stage"));
    const s = result.structuredContent;
    assert.equal(s.live.track.track, 2);
    assert.equal(s.live.included[0], "track 2's instrument (glass)");
    assert.ok(s.live.included.includes('the character worn-cassette as the attitude, at the track\'s axes'));
    assert.match(textOf(result), / Hz as track 2 plays it\. /);
    assert.deepEqual(ffprobe(s.wav), { codec_name: 'pcm_f32le', channels: 2, sample_rate: '48000' });
    assert.ok(ebur128(s.wav).truePeak <= -0.9);
  } finally {
    fs.rmSync(path.join(dirs.data, 'current-loop.json'), { force: true });
    fs.rmSync(path.join(dirs.data, 'settings.json'), { force: true });
  }
});

test('a cancelled render leaves no worker, no temp file and no answer', async () => {
  const controller = new AbortController();
  let sentId;
  const send = server.transport.send.bind(server.transport);
  server.transport.send = (message, options) => {
    if (message.method === 'tools/call') sentId = message.id;
    return send(message, options);
  };
  let rendering;
  const started = new Promise((resolve) => { rendering = resolve; });
  const call = server.client.callTool(
    { name: 'render_phrase', arguments: { instrument: 'organ', phrase: long } }, undefined,
    { ...timeouts, signal: controller.signal, onprogress: (p) => { if (p.message === 'rendering') rendering(); } });
  await Promise.race([started, call.then((r) => assert.fail(`answered before rendering: ${textOf(r)}`))]);
  const t0 = Date.now();
  await server.client.ping(timeouts);
  assert.ok(Date.now() - t0 < 1000, 'a ping is answered during a render');
  controller.abort();
  await assert.rejects(call);
  server.transport.send = send;
  await sleep(1000);
  assert.deepEqual(workerChildren(server.transport.pid), []);
  assert.deepEqual(tempFiles(dirs), []);
  assert.equal(server.received.filter((m) => m.id === sentId && ('result' in m || 'error' in m)).length, 0);
  await server.client.ping(timeouts);
  const next = await server.client.callTool(
    { name: 'render_phrase', arguments: { instrument: 'glass', detail: 'minimal' } }, undefined, timeouts);
  assert.equal(next.isError, false);
});

test('a render past --timeout is stopped with its message', async () => {
  const own = makeRoot('render-timeout');
  const short = await connect(own, ['--timeout', '1.5']);
  try {
    const result = await short.client.callTool(
      { name: 'render_phrase', arguments: { instrument: 'organ', phrase: long } }, undefined, timeouts);
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'timed out after 1.5 s; the server stopped the work (nothing was written to the library)');
    await sleep(500);
    assert.deepEqual(workerChildren(short.transport.pid), []);
  } finally {
    await short.client.close();
    removeRoot(own);
  }
});

// Two servers on one scratch folder whose cap is smaller than either render:
// the one that waits for the other's write must not prune that fresh render.
test('two servers rendering into one scratch folder lose no render', async () => {
  const shared = makeRoot('render-shared');
  const first = await connect(shared, ['--scratch-cap-mib', '1']);
  const second = await connect(shared, ['--scratch-cap-mib', '1']);
  try {
    const call = (s, key) => s.client.callTool(
      { name: 'render_phrase', arguments: { instrument: 'glass', notes: [{ key }], detail: 'minimal' } },
      undefined, timeouts);
    const [a, b] = await Promise.all([call(first, 60), call(second, 64)]);
    assert.equal(a.isError, false, textOf(a));
    assert.equal(b.isError, false, textOf(b));
    assert.ok(fs.existsSync(a.structuredContent.wav), a.structuredContent.wav);
    assert.ok(fs.existsSync(b.structuredContent.wav), b.structuredContent.wav);
  } finally {
    await first.client.close();
    await second.client.close();
    removeRoot(shared);
  }
});
