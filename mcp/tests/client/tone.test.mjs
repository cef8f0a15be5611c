// compare_tone as an agent client uses it, through the protocol SDK's
// client, on recordings sox makes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const timeouts = { timeout: 120_000 * slowdown, resetTimeoutOnProgress: true };

let dirs;
let client;
let tremolo;
let plain;
const stderr = [];

function sox(file, ...effects) {
  const run = spawnSync('sox', ['-D', '-n', '-r', '48000', '-c', '1', '-e', 'floating-point', '-b', '32', file,
    'synth', ...effects], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return file;
}

const textOf = (result) => result.content[0].text;

before(async () => {
  dirs = makeRoot('tone');
  tremolo = sox(path.join(dirs.root, 'tremolo.wav'), '10', 'sine', '440', 'tremolo', '5', '60');
  plain = sox(path.join(dirs.root, 'plain.wav'), '10', 'sine', '440');
  const transport = new StdioClientTransport({ command: exe, args: serverArgs(dirs), env: serverEnv(dirs), stderr: 'pipe' });
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => stderr.push(chunk));
  client = new Client({ name: 'vorn-tone-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  for (const line of stderr.join('').split('\n').filter((l) => l)) assert.match(line, /^vorn-mcp: /);
  removeRoot(dirs);
});

test('a tremolo against a plain sine: the reference moves, the render does not', async () => {
  const result = await client.callTool(
    { name: 'compare_tone', arguments: { reference: tremolo, render: plain } }, undefined, timeouts);
  assert.equal(result.isError ?? false, false, textOf(result));
  const text = textOf(result);
  assert.match(text, /^Render minus reference: level -?[\d.]+ dB; tone by octave \(dB, each against its whole\): .*\. /);
  assert.ok(text.includes(' Feel: the reference '), text);
  assert.match(text, /the reference's level moves at 5\.00 Hz \([\d.]+ dB peak to peak\); the render's does not/);
  const s = result.structuredContent;
  assert.deepEqual(Object.keys(s), ['reference', 'render', 'rendered', 'seconds', 'comparison']);
  assert.equal(s.reference, tremolo);
  assert.equal(s.render, plain);
  assert.equal(s.rendered, null);
  assert.equal(s.seconds.reference.seconds, 10);
  assert.equal(s.comparison.sign, 'render minus reference');
});

test('render first: organ plays the notes, then both are measured', async () => {
  const progress = [];
  const result = await client.callTool(
    { name: 'compare_tone', arguments: { reference: plain, instrument: 'organ', notes: [{ key: 69, duration: 2 }] } },
    undefined, { ...timeouts, onprogress: (p) => progress.push(p.message) });
  assert.equal(result.isError ?? false, false, textOf(result));
  const rendersAt = path.join(dirs.scratch, 'renders', 'organ-');
  assert.ok(textOf(result).startsWith(`Rendered ${rendersAt}`), textOf(result));
  assert.ok(textOf(result).includes(' LUFS). Render minus reference: level '), textOf(result));
  assert.ok(result.structuredContent.rendered.wav.startsWith(rendersAt));
  assert.equal(result.structuredContent.render, result.structuredContent.rendered.wav);
  // Heartbeats of a slow stage repeat it with its time so far.
  const stages = progress.filter((m) => !/ \(\d+ s\)$/.test(m) && !m.startsWith('working ('));
  assert.deepEqual(stages, ['started', 'rendering', 'reading the reference', 'reading the render',
    'measuring the reference', 'measuring the render']);
});

test('the refusals', async () => {
  const cases = [
    [{ reference: plain, render: plain, tail: 1 },
      'arguments $.render: give render (a WAV) or an instrument or definition to render, not both'],
    [{ reference: plain },
      'arguments $.render: give render (a WAV), or instrument or definition (or track) and a phrase to render first'],
    [{ reference: plain, phrase: { notes: [] } },
      'arguments $.instrument: give the instrument (or definition, or track) to render'],
  ];
  for (const [args, text] of cases) {
    const result = await client.callTool({ name: 'compare_tone', arguments: args }, undefined, timeouts);
    assert.equal(result.isError, true);
    assert.equal(textOf(result), text);
  }
});
