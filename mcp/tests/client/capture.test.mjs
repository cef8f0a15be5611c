// capture_instrument and capture_character as an agent client uses them,
// through the protocol SDK's client, on recordings made at test time:
// FluidSynth playing single piano notes, a sox strum, a sox mix in a room.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { alive, exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown, workerChildren } from './support.mjs';

const timeouts = { timeout: 300_000 * slowdown, resetTimeoutOnProgress: true };
const soundFont = '/usr/share/sounds/sf2/FluidR3_GM.sf2';

let dirs;
let client;
const takes = {};

function run(command, args) {
  const done = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(done.status, 0, `${command} ${args.join(' ')}: ${done.stderr}`);
}

// Eight single notes from C3 to C5, 1.5 s each with 0.5 s between them.
function pianoTake(file) {
  const midi = file.replace(/\.wav$/, '.mid');
  run('/usr/bin/python3', ['-c', `
import mido, sys
song = mido.MidiFile(ticks_per_beat=480)
track = mido.MidiTrack(); song.tracks.append(track)
track.append(mido.MetaMessage('set_tempo', tempo=500000))
track.append(mido.Message('program_change', program=0, time=0))
gap = 0
for key in [48, 52, 55, 60, 64, 67, 71, 72]:
    track.append(mido.Message('note_on', note=key, velocity=90, time=gap))
    track.append(mido.Message('note_off', note=key, velocity=0, time=1440))
    gap = 480
song.save(sys.argv[1])`, midi]);
  run('fluidsynth', ['-ni', '-q', '-F', file, '-r', '48000', soundFont, midi]);
  return file;
}

async function connect(where) {
  const transport = new StdioClientTransport({ command: exe, args: serverArgs(where), env: serverEnv(where), stderr: 'pipe' });
  const c = new Client({ name: 'vorn-capture-test', version: '1.0.0' });
  await c.connect(transport);
  return c;
}

const textOf = (result) => result.content[0].text;

async function call(name, args, extra = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, { ...timeouts, ...extra });
  assert.equal(result.isError ?? false, false, textOf(result));
  return result;
}

const entries = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder) : []);

before(async () => {
  dirs = makeRoot('capture');
  takes.piano = pianoTake(path.join(dirs.root, 'piano.wav'));
  takes.strum = path.join(dirs.root, 'strum.wav');
  run('sox', ['-n', '-r', '48000', '-b', '16', takes.strum, 'synth', '2.5', 'pluck', 'C3', 'pluck', 'E3', 'pluck',
    'G3', 'pluck', 'C4', 'pluck', 'E4', 'delay', '0', '0.04', '0.08', '0.12', '0.16', 'remix', '-', 'repeat', '2']);
  takes.mix = path.join(dirs.root, 'mix.wav');
  run('sox', ['-n', '-r', '48000', '-b', '16', '-c', '2', takes.mix, 'synth', '4', 'pluck', 'C3', 'pluck', 'G3',
    'pluck', 'E4', 'pluck', 'C5', 'delay', '0', '0.5', '1', '1.5', 'remix', '1-4', '1-4', 'reverb', '60']);
  client = await connect(dirs);
});

after(async () => {
  await client?.close();
  removeRoot(dirs);
});

test('capture_instrument: single notes become a playable library instrument', async () => {
  const progress = [];
  const made = await call('capture_instrument', { id: 'fluid-piano', recording: takes.piano, room: 'bake' },
    { onprogress: (p) => progress.push(p.message) });
  const stages = ['started', 'reading the recording', 'analyzing the recording',
    'fitting in closed loops through render_phrase', 'writing the staged folder'];
  assert.deepEqual(progress.filter((m) => stages.includes(m)), stages);
  const folder = path.join(dirs.library, 'instruments', 'fluid-piano');
  for (const file of ['definition.json', 'capture.json', 'summary.txt', 'samples']) {
    assert.ok(fs.existsSync(path.join(folder, file)), file);
  }
  const got = made.structuredContent;
  assert.equal(got.zones, 8);
  assert.equal(got.fit.room, 'baked');
  assert.equal(got.files.at(-1), 'definition.json');
  assert.equal(got.info.id, 'fluid-piano');
  assert.match(textOf(made), /^Captured 'fluid-piano' into .*: 8 zones; files /);
  assert.equal(JSON.parse(fs.readFileSync(path.join(folder, 'definition.json'), 'utf8')).origin, 'builder');

  const read = await call('get_instrument', { id: 'fluid-piano' });
  assert.equal(read.structuredContent.id, 'fluid-piano');
  const played = await call('render_phrase', { instrument: 'fluid-piano', detail: 'minimal',
    phrase: { notes: [{ key: 60, velocity: 0.8, start: 0, duration: 0.5 }] } });
  assert.ok(fs.statSync(played.structuredContent.wav).size > 48000, 'the render has sound');
  // The capture's own folders are gone.
  assert.deepEqual(entries(path.join(dirs.library, 'instruments', '.vorn-mcp-staging')), []);
  assert.deepEqual(entries(path.join(dirs.scratch, 'work')), []);
});

test('capture_instrument: a strum gives no instrument and leaves nothing behind', async () => {
  const result = await client.callTool({ name: 'capture_instrument', arguments: { id: 'strummed', recording: takes.strum } },
    undefined, timeouts);
  assert.equal(result.isError, true);
  assert.ok(textOf(result).startsWith("the recording gave no clean single notes (it reads as '"), textOf(result));
  assert.ok(!fs.existsSync(path.join(dirs.library, 'instruments', 'strummed')));
  assert.deepEqual(entries(path.join(dirs.library, 'instruments', '.vorn-mcp-staging')), []);
  assert.deepEqual(entries(path.join(dirs.scratch, 'work')), []);
});

test('capture_character: a mix in a room becomes two library characters without its noise', async () => {
  const made = await call('capture_character', { id: 'mix-room', recording: takes.mix });
  const got = made.structuredContent;
  assert.deepEqual(got.saved.map((s) => s.id), ['mix-room-attitude', 'mix-room-environment']);
  const listed = await call('list_characters', {});
  const ids = JSON.stringify(listed.structuredContent);
  assert.ok(ids.includes('mix-room-attitude') && ids.includes('mix-room-environment'), ids);
  for (const field of ['attitude', 'environment']) {
    assert.ok(!got[field].chain.some((block) => block.type === 'noise_floor'), `${field} has a noise floor`);
  }
  assert.ok(got.treatment.against, JSON.stringify(got.treatment));
  assert.match(textOf(made), /\nSaved mix-room-attitude and mix-room-environment\. \nIn the app it is the word '/);

  const noisy = await call('capture_character', { id: 'mix-noisy', recording: takes.mix, include_noise: true, save: false });
  assert.deepEqual(noisy.structuredContent.left_out, []);
  assert.deepEqual(noisy.structuredContent.saved, []);
});

test('capture_character: a piano take is held against its nearest built-in, and goes onto the stock piano',
  async () => {
    const held = await call('capture_character', { id: 'take-room', recording: takes.piano, save: false });
    const treatment = held.structuredContent.treatment;
    // The reference rendered: a treatment with a reading, not one whose
    // instrument did not render.
    assert.equal(treatment.against.why, 'the nearest built-in on the record\'s notes');
    assert.equal(typeof treatment.reading, 'string', JSON.stringify(treatment));
    assert.ok(!treatment.left_out.some((t) => t.includes('did not render')), JSON.stringify(treatment));

    const applied = await call('capture_character', { id: 'fluid-room', recording: takes.piano, apply_to: 'vorn-piano',
      save_as: 'fluid-room-piano', save: false });
    assert.equal(applied.structuredContent.applied.instrument, 'fluid-room-piano');
    assert.equal(applied.structuredContent.treatment.against.id, 'vorn-piano');
    assert.equal(typeof applied.structuredContent.treatment.reading, 'string');
    const read = await call('get_instrument', { id: 'fluid-room-piano' });
    assert.equal(read.structuredContent.id, 'fluid-room-piano');
  });



test('a server killed mid-capture leaves no instrument, and the next start clears its staging', async () => {
  const killed = await connect(dirs);
  const pid = killed.transport.pid;
  let workers = [];
  const fitting = new Promise((resolve) => {
    killed.callTool({ name: 'capture_instrument', arguments: { id: 'killed-piano', recording: takes.piano } }, undefined,
      { ...timeouts, onprogress: (p) => {
        if (p.message.startsWith('fitting in closed loops')) {
          workers = workerChildren(pid);
          resolve();
        }
      } }).catch(() => {});
  });
  await fitting;
  process.kill(pid, 'SIGKILL');
  assert.ok(workers.length > 0);
  // The child sees its job's input end and stops without writing further.
  const end = Date.now() + 60_000 * slowdown;
  while (workers.some(alive) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.ok(!workers.some(alive), 'the worker outlived its server');
  await killed.close().catch(() => {});
  assert.ok(!fs.existsSync(path.join(dirs.library, 'instruments', 'killed-piano')));

  const next = await connect(dirs);
  try {
    await next.callTool({ name: 'list_instruments', arguments: {} }, undefined, timeouts);
    assert.deepEqual(entries(path.join(dirs.library, 'instruments', '.vorn-mcp-staging')), []);
  } finally {
    await next.close();
  }
});
