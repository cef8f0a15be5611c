// compare_to_reference, analyze_audio and analyze_drum_reference as an agent
// client uses them, through the protocol SDK's client, on renders of the
// server's own and on drum patterns sox makes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const timeouts = { timeout: 240_000 * slowdown, resetTimeoutOnProgress: true };

const modal = (ratio) => ({
  format: 'vorn.instrument/1',
  id: 'test-sine',
  name: 'Test sine',
  gm_program: 4,
  license: 'CC0-1.0',
  voice: {
    sources: [{ type: 'modal', modes: [{ ratio, level: 1, decay: 3 }] }],
    chain: [{ type: 'lowpass', cutoff: 8000 }],
    envelope: { level: 0.5 },
  },
  bus: [{ type: 'compressor', preset: 'suite' }, { type: 'trim', balance_db: 4.7 }],
  controls: { attack: { seconds: 'attack' }, release: { seconds: 'release', inverse: 'heard' } },
});
const sharp = modal(2 ** (20 / 1200));
const plain = modal(1);
const four = [57, 60, 64, 67].map((key, i) => ({ key, velocity: 0.8, start: i * 0.6, duration: 0.4 }));

let dirs;
let client;
let reference;

async function connect(where, extraArgs = []) {
  const transport = new StdioClientTransport({
    command: exe, args: [...serverArgs(where), ...extraArgs], env: serverEnv(where), stderr: 'pipe',
  });
  const c = new Client({ name: 'vorn-analyze-test', version: '1.0.0' });
  await c.connect(transport);
  return c;
}

const textOf = (result) => result.content[0].text;

async function call(c, name, args, extra = {}) {
  const result = await c.callTool({ name, arguments: args }, undefined, { ...timeouts, ...extra });
  assert.equal(result.isError ?? false, false, textOf(result));
  return result;
}

// A render kept outside the scratch folder, which prunes its own.
async function renderTo(c, file, args) {
  const made = await call(c, 'render_phrase', { detail: 'minimal', ...args });
  fs.copyFileSync(made.structuredContent.wav, file);
  return file;
}

before(async () => {
  dirs = makeRoot('analyze');
  client = await connect(dirs);
  reference = await renderTo(client, path.join(dirs.root, 'sharp.wav'),
    { definition: sharp, phrase: { notes: four, rate: 44100, tail: 0.5 } });
});

after(async () => {
  await client?.close();
  removeRoot(dirs);
});

const table = ['list_skills', 'get_skill', 'save_skill', 'list_blocks', 'list_instruments', 'get_instrument',
  'put_instrument', 'validate_instrument', 'patch_instrument', 'remove_instrument', 'describe_parameters',
  'list_characters', 'get_character', 'put_character', 'apply_character', 'render_phrase', 'compare_to_reference',
  'compare_tone', 'analyze_audio', 'get_song_sound', 'capture_instrument', 'capture_character', 'list_chains', 'get_chain',
  'put_chain', 'get_song_drums', 'put_song_drums', 'edit_song_drum_steps', 'analyze_drum_reference', 'get_song_arrangement',
  'edit_song_arrangement', 'sequence_song_copy', 'master_song_export'];

test('tools/list: 33 rows in table order, the three measuring rows with their flags', async () => {
  const { tools } = await client.listTools(undefined, timeouts);
  assert.deepEqual(tools.map((t) => t.name), table);
  const row = (name) => tools.find((t) => t.name === name);
  const flags = (name) => row(name).annotations;
  assert.deepEqual(flags('compare_to_reference'), { title: 'Compare to a reference', readOnlyHint: false,
    destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(flags('analyze_audio'), { title: 'Analyze a recording', readOnlyHint: true,
    destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(flags('analyze_drum_reference'), { title: 'Transcribe drums from a reference', readOnlyHint: true,
    destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(row('compare_to_reference').inputSchema.required, ['reference']);
  assert.deepEqual(row('analyze_audio').inputSchema.required, ['path']);
  const drums = row('analyze_drum_reference');
  assert.ok(!drums.description.includes('macOS'));
  assert.ok(drums.description.startsWith('Estimate editable kick, snare and hi-hat hits from a local recording, '));
  assert.deepStrictEqual(drums.inputSchema, {
    type: 'object',
    additionalProperties: false,
    required: ['path'],
    properties: {
      path: drums.inputSchema.properties.path,
      start_seconds: { type: 'number', minimum: 0, description: 'Downbeat of the desired passage in seconds. Omit to '
        + 'search for a rhythmic passage in the first minute, subject to the configured analysis limit.' },
      bars: { type: 'integer', minimum: 1, maximum: 4,
        description: 'Number of 4/4 bars to transcribe on the sixteenth-note grid (default 1).' },
      bpm: { type: 'number', minimum: 40, maximum: 240, description: 'Reference tempo; omit to estimate it from the '
        + 'recording. Applying a pattern plays it at the song tempo.' },
    },
  });
  assert.equal(drums.inputSchema.properties.path.description,
    'Local path to the reference audio on the computer running VORN MCP.');
});

test('compare_to_reference hears a render 20 cents flat of its reference, note by note', async () => {
  const progress = [];
  const result = await call(client, 'compare_to_reference', { reference, definition: plain, notes: four, tail: 0.5 },
    { onprogress: (p) => progress.push(p.message) });
  assert.match(textOf(result), /^Render minus reference: loudness /);
  for (const step of ['reading the reference', "rendering at the reference's rate", 'comparing the tone']) {
    assert.ok(progress.includes(step), `${step} in ${progress}`);
  }
  const d = result.structuredContent.differences;
  assert.equal(d.notes_compared, 4);
  assert.equal(d.worst_notes.length, 4);
  for (const n of d.worst_notes) assert.ok(Math.abs(n.pitch_cents + 20) <= 0.5, JSON.stringify(n));
  assert.equal(result.structuredContent.reference, reference);

  const same = await call(client, 'compare_to_reference',
    { reference, definition: plain, notes: four, tail: 0.5, detail: 'summary' });
  assert.deepEqual(same.structuredContent, result.structuredContent);

  const full = await call(client, 'compare_to_reference',
    { reference, definition: plain, notes: four, tail: 0.5, detail: 'full' });
  const s = full.structuredContent;
  assert.deepEqual(Object.keys(s), ['wav', 'reference', 'tried_characters', 'differences', 'tone',
    'reference_analysis', 'render']);
  assert.equal(s.render.analysis.rate, 44100);
  assert.equal(s.reference_analysis.rate, 44100);
  assert.equal(s.differences.notes.length, 4);
  assert.ok(Array.isArray(s.tone.bands));
});

test('a render at the reference rate makes room for itself in a full scratch folder', async () => {
  const small = makeRoot('analyze-cap');
  const c = await connect(small, ['--scratch-cap-mib', '1']);
  try {
    const wide = await renderTo(c, path.join(small.root, 'wide.wav'),
      { definition: plain, phrase: { notes: [{ key: 69, velocity: 0.8, start: 0, duration: 0.3 }], rate: 48000, tail: 0.5 } });
    const renders = path.join(small.scratch, 'renders');
    for (const f of fs.readdirSync(renders)) fs.rmSync(path.join(renders, f));
    const old = new Date(Date.now() - 3600_000);
    for (let i = 0; i < 4; ++i) {
      const file = path.join(renders, `old-${i}.wav`);
      fs.writeFileSync(file, Buffer.alloc(240 * 1024));
      fs.utimesSync(file, old, old);
    }
    await call(c, 'compare_to_reference',
      { reference: wide, definition: plain, phrase: { notes: [{ key: 69, velocity: 0.8, start: 0, duration: 0.3 }], rate: 8000, tail: 0.5 } });
    const total = fs.readdirSync(renders).reduce((sum, f) => sum + fs.statSync(path.join(renders, f)).size, 0);
    assert.ok(total <= 1 << 20, `renders/ holds ${total} bytes`);
  } finally {
    await c.close();
    removeRoot(small);
  }
});

test('analyze_audio on a vibraphone: the yardstick in full, the summary object in key order', async () => {
  const keys = [48, 52, 55, 59, 62, 65, 69, 72];
  const notes = keys.map((key, i) => ({ key, velocity: 0.8, start: i * 0.7, duration: 0.5 }));
  const wav = await renderTo(client, path.join(dirs.root, 'vibes.wav'),
    { instrument: 'vibraphone', phrase: { notes, tail: 1 } });
  const full = await call(client, 'analyze_audio', { path: wav });
  const report = full.structuredContent.report;
  assert.equal(full.structuredContent.path, wav);
  assert.equal(report.yardstick.rendered.length, 5);
  assert.equal(report.yardstick.nearest_builtin, 'vibraphone');
  const lines = textOf(full).split('\n');
  assert.match(lines[lines.length - 1], /^Yardstick: /);

  const brief = await call(client, 'analyze_audio', { path: wav, detail: 'summary' });
  const s = brief.structuredContent.report;
  assert.deepEqual(Object.keys(s), ['source', 'instrument', 'yardstick', 'attitude', 'environment', 'guidance']);
  assert.deepEqual(Object.keys(s.instrument), ['kind', 'description', 'confidence', 'notes', 'clean_samples',
    'could_not_measure']);
  assert.deepEqual(Object.keys(s.attitude), ['words', 'description', 'axes', 'compression', 'saturation',
    'could_not_measure']);
  assert.deepEqual(Object.keys(s.environment), ['words', 'description', 'axes', 'distance', 'could_not_measure']);
  const found = report.instrument.notes ?? [];
  assert.equal(s.instrument.notes, found.length);
  assert.equal(s.instrument.clean_samples, found.filter((n) => n.sample !== undefined && n.sample !== null).length);
  assert.deepEqual(s.yardstick, report.yardstick);
});

// A 120 BPM bar of sox drums repeated for 10 s: kicks on 1 and 3, snares on
// 2 and 4, hats on the eighths.
function groove(dir) {
  const part = (name, ...effects) => {
    const file = path.join(dir, name);
    const run = spawnSync('sox', ['-R', '-n', '-r', '44100', '-c', '1', file, ...effects], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    return file;
  };
  const kick = part('kick.wav', 'synth', '0.2', 'sine', '55', 'fade', 'q', '0.001', '0.2', '0.15',
    'pad', '0', '0.8', 'repeat', '9');
  const snare = part('snare.wav', 'synth', '0.12', 'whitenoise', 'sinc', '800-3000', 'fade', 'q', '0.001', '0.12',
    '0.11', 'pad', '0', '0.88', 'repeat', '9', 'pad', '0.5');
  const hat = part('hat.wav', 'synth', '0.01', 'whitenoise', 'sinc', '6000', 'fade', 'q', '0.0005', '0.01',
    '0.0095', 'pad', '0', '0.24', 'repeat', '39');
  const wav = path.join(dir, 'groove.wav');
  const mix = spawnSync('sox', ['-R', '-m', '-v', '0.5', kick, '-v', '0.35', snare, '-v', '0.15', hat, wav,
    'trim', '0', '10'], { encoding: 'utf8' });
  assert.equal(mix.status, 0, mix.stderr);
  const mp3 = path.join(dir, 'groove.mp3');
  const enc = spawnSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-c:a', 'libmp3lame', '-b:a', '192k', mp3],
    { encoding: 'utf8' });
  assert.equal(enc.status, 0, enc.stderr);
  return { wav, mp3 };
}

const patternOf = (s) => s.pattern.hits.map((h) => `${h.step}:${h.voice}`).join(' ');
// A hat struck with the louder kick or snare is not told from their bleed
// into its band; the off-beat hats are.
const grooveHits = '0:0 2:4 4:2 6:4 8:0 10:4 12:2 14:4';

test('analyze_drum_reference transcribes a sox groove from WAV and MP3', async () => {
  const files = groove(dirs.root);
  for (const file of [files.wav, files.mp3]) {
    const result = await call(client, 'analyze_drum_reference', { path: file });
    const s = result.structuredContent;
    assert.ok(Math.abs(s.bpm - 120) <= 0.1, `${file}: ${s.bpm}`);
    assert.equal(textOf(result), `Estimated ${s.pattern.hits.length} drum hits at ${s.bpm.toFixed(1)} BPM. Review the `
      + 'pattern and its limitations before applying it to the open song.');
    assert.equal(s.startSource, 'estimated');
    assert.equal(s.bpmSource, 'estimated');
    assert.equal(patternOf(s), grooveHits, file);
    const nudges = s.pattern.hits.map((h) => h.nudge);
    assert.ok(Math.max(...nudges) - Math.min(...nudges) <= 20, `${file}: ${nudges}`);

    const given = await call(client, 'analyze_drum_reference', { path: file, start_seconds: 0, bpm: 120, bars: 4 });
    assert.equal(given.structuredContent.startSource, 'provided');
    assert.equal(given.structuredContent.bpmSource, 'provided');
    assert.equal(given.structuredContent.pattern.length, 64);
  }

  // The same call as a raw line with bars written 4.0, which the schema
  // takes as an integer: four bars, not one.
  const line = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, params });
  const raw = '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"analyze_drum_reference",'
    + `"arguments":{"path":${JSON.stringify(files.wav)},"start_seconds":0,"bpm":120,"bars":4.0}}}`;
  const input = [line(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {},
    clientInfo: { name: 'raw', version: '1' } }), raw].join('\n') + '\n';
  const replies = await new Promise((resolve, reject) => {
    const child = spawn(exe, serverArgs(dirs), { env: serverEnv(dirs), stdio: ['pipe', 'pipe', 'ignore'] });
    const out = [];
    child.stdout.on('data', (c) => {
      out.push(c);
      if (Buffer.concat(out).toString('utf8').includes('"id":2')) child.stdin.end();
    });
    child.on('error', reject);
    child.on('close', () => resolve(Buffer.concat(out).toString('utf8').split('\n').filter((l) => l)
      .map((l) => JSON.parse(l))));
    child.stdin.write(input);
  });
  const answer = replies.find((r) => r.id === 2).result;
  assert.notEqual(answer.isError, true, JSON.stringify(answer));
  assert.equal(answer.structuredContent.bars, 4);
  assert.equal(answer.structuredContent.pattern.length, 64);
});
