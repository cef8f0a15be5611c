// The instrument, character and chain tools as an agent client uses them,
// through the protocol SDK's client, on a library of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot, slowdown } from './support.mjs';

const timeouts = { timeout: 120_000 * slowdown, resetTimeoutOnProgress: true };
let dirs;
let client;
const stderr = [];

const sine = {
  format: 'vorn.instrument/1',
  id: 'keys',
  name: 'Keys',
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

function sampled(id) {
  return {
    ...sine,
    id,
    name: 'Sampled',
    controls: { attack: { seconds: '0.005 + attack' }, release: { seconds: 'release', inverse: 'heard' } },
    voice: {
      sources: [{
        type: 'samples',
        zones: [
          { file: 'samples/a.wav', root_key: 60, keys: { lowest: 0, highest: 63 } },
          { file: 'samples/b.wav', root_key: 72, keys: { lowest: 64, highest: 127 } },
        ],
      }],
      chain: [],
      envelope: { level: 0.5 },
      ends: 'samples',
    },
  };
}

// A tenth of a second of a quiet sine, 16-bit mono at 48 kHz.
function wav(hz) {
  const frames = 4800;
  const b = Buffer.alloc(44 + frames * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + frames * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(48000, 24);
  b.writeUInt32LE(96000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / 48000)), 44 + 2 * i);
  return b;
}

// The answer's sentence (the structured value follows it as a second text).
const text = (result) => result.content.find((c) => c.type === 'text')?.text ?? '';

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, timeouts);
  assert.equal(result.isError ?? false, false, `${name}: ${text(result)}`);
  return result;
}

async function refuse(name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, timeouts);
  assert.equal(result.isError, true, `${name} should refuse: ${text(result)}`);
  return text(result);
}

before(async () => {
  dirs = makeRoot('library');
  const transport = new StdioClientTransport({ command: exe, args: serverArgs(dirs), env: serverEnv(dirs), stderr: 'pipe' });
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => stderr.push(chunk));
  client = new Client({ name: 'vorn-library-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  for (const line of stderr.join('').split('\n').filter((l) => l)) assert.match(line, /^vorn-mcp: /);
  removeRoot(dirs);
});

const id = (description) => ({ type: 'string', minLength: 1, maxLength: 64, description });
const bool = (description) => ({ type: 'boolean', description });
const closed = (properties, required) => ({ type: 'object', additionalProperties: false, properties, required });
const definition = {
  type: ['object', 'string'],
  description: 'A vorn.instrument/1 definition, as a JSON object or JSON text (see list_blocks for the schema and the built-ins for worked examples).',
};

test('tools/list shows the library rows in order, with their flags and schemas', async () => {
  const { tools } = await client.listTools(undefined, timeouts);
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, ['list_skills', 'get_skill', 'save_skill', 'list_blocks', 'list_instruments', 'get_instrument',
    'put_instrument', 'validate_instrument', 'patch_instrument', 'remove_instrument', 'describe_parameters',
    'list_characters', 'get_character', 'put_character', 'apply_character', 'render_phrase', 'compare_to_reference',
    'compare_tone', 'analyze_audio', 'get_song_sound', 'capture_instrument', 'capture_character', 'list_chains',
    'get_chain', 'put_chain', 'get_song_drums', 'put_song_drums', 'edit_song_drum_steps', 'analyze_drum_reference',
    'get_song_arrangement', 'edit_song_arrangement', 'sequence_song_copy', 'master_song_export']);
  const row = (name) => tools.find((t) => t.name === name);
  const render = row('render_phrase').inputSchema.properties;

  const flags = {
    list_blocks: ['List blocks', true, false, true], list_instruments: ['List instruments', true, false, true],
    get_instrument: ['Get an instrument', true, false, true], put_instrument: ['Put an instrument', false, true, true],
    validate_instrument: ['Validate an instrument', true, false, true],
    patch_instrument: ['Patch an instrument', false, true, false],
    remove_instrument: ['Remove an instrument', false, true, false],
    describe_parameters: ['Describe parameters', true, false, true],
    list_characters: ['List characters', true, false, true], get_character: ['Get a character', true, false, true],
    put_character: ['Put a character', false, true, true], apply_character: ['Apply a character', false, true, false],
    list_chains: ['List rack chains', true, false, true], get_chain: ['Get a rack chain', true, false, true],
    put_chain: ['Put a rack chain', false, true, true],
  };
  for (const [name, [title, readOnlyHint, destructiveHint, idempotentHint]] of Object.entries(flags)) {
    assert.equal(row(name).title, title);
    assert.deepEqual(row(name).annotations, { title, readOnlyHint, destructiveHint, idempotentHint, openWorldHint: false });
  }

  const putProperties = {
    definition,
    id: id("Optional; must equal the definition's id."),
    samples: {
      type: 'array',
      maxItems: 256,
      description: 'Recordings the definition names, written into its folder before the definition.',
      items: {
        type: 'object',
        additionalProperties: false,
        required: ['file'],
        properties: {
          file: { type: 'string', minLength: 1, maxLength: 200, description: 'The relative name the definition uses (samples/c4.wav).' },
          from: { type: 'string', minLength: 1, maxLength: 4096, description: 'A local WAV file to copy.' },
          wav_base64: { type: 'string', description: "The WAV's bytes in base64 (small files)." },
        },
      },
    },
    drop_folder_characters: {
      type: 'array',
      maxItems: 2,
      items: { enum: ['attitude', 'environment'] },
      description: "Remove the folder's attitude.json / environment.json so this definition's own fields play.",
    },
    prune_samples: bool('Remove files under samples/ the definition no longer names (default false).'),
  };
  const schemas = {
    list_blocks: closed({ include_schemas: bool('Include the full instrument and character JSON Schemas (large; default false).') }, []),
    list_instruments: closed({}, []),
    get_instrument: closed({ id: id('A built-in or library instrument id.') }, ['id']),
    put_instrument: closed(putProperties, ['definition']),
    validate_instrument: closed({ definition, id: putProperties.id }, ['definition']),
    patch_instrument: closed({
      id: id('A library instrument id.'),
      patch: { type: ['array', 'object'], description: 'A JSON Patch (array of operations) or a merge patch (object).' },
      validate_only: bool('Check the patched definition and return it; write nothing (default false).'),
    }, ['id', 'patch']),
    remove_instrument: closed({ id: id('A library instrument id.') }, ['id']),
    describe_parameters: {
      type: 'object',
      additionalProperties: false,
      properties: { instrument: render.instrument, definition: render.definition, files_from: render.files_from,
        characters: render.characters, controls: render.controls },
    },
    list_characters: closed({ field: { enum: ['attitude', 'environment'], description: 'Only this field.' } }, []),
    get_character: closed({ id: id('A shipped or library character id.') }, ['id']),
    put_character: closed({
      character: { type: ['object', 'string'], description: 'The vorn.character/1 document (object or JSON text).' },
      overwrite: bool('Replace a library character with the same id (default true).'),
    }, ['character']),
    apply_character: closed({
      instrument: id('The built-in or library instrument.'),
      character: { type: ['string', 'object'], description: 'A character: the id of a shipped or library character (list_characters), or a vorn.character/1 document inline.' },
      mode: { enum: ['replace', 'append'] },
      save_as: id("Write the result as a new library instrument with this id (required for a built-in). A library instrument's files are copied."),
      name: { type: 'string', minLength: 1, maxLength: 48, description: "With save_as: the new instrument's name (default: the original's)." },
      overwrite: bool('With save_as: replace an existing library instrument (default false).'),
      write: bool('Write the result (default true); false previews it.'),
    }, ['instrument', 'character']),
    list_chains: closed({}, []),
    get_chain: closed({ id: id('A shipped or library chain id.') }, ['id']),
    put_chain: closed({
      chain: { type: ['object', 'string'], description: 'The vorn.chain/1 document (object or JSON text).' },
      overwrite: bool('Replace a library chain with the same id (default true).'),
    }, ['chain']),
  };
  for (const [name, schema] of Object.entries(schemas)) {
    assert.deepStrictEqual(row(name).inputSchema, schema, name);
  }
  assert.ok(row('list_chains').description.includes('(Phased seventies, Worn cassette, Warm tube studio, Seventies plate, Spring tank, Small wood room, Master: tape glue, Master: clean and loud)'));
});

test('instruments: put, validate, patch, read, describe and remove', async () => {
  const b = path.join(dirs.root, 'b.wav');
  fs.writeFileSync(b, wav(660));
  const args = {
    definition: sampled('x'),
    samples: [{ file: 'samples/a.wav', wav_base64: wav(440).toString('base64') }, { file: 'samples/b.wav', from: b }],
  };
  const folder = path.join(dirs.library, 'instruments', 'x');
  const first = await call('put_instrument', args);
  assert.ok(text(first).startsWith(`Added 'x' (sampled) in ${fs.realpathSync(dirs.library)}/instruments/x: wrote samples/a.wav, samples/b.wav, definition.json. The person finds it as 'Sampled' in `), text(first));
  assert.ok(text(first).endsWith('ask them to pick it there (a refused one is greyed out with its reason).'));
  const stored = fs.readFileSync(path.join(folder, 'definition.json'), 'utf8');
  assert.equal(JSON.parse(stored).origin, 'builder');
  assert.ok(stored.endsWith('}\n'));
  assert.ok(text(await call('put_instrument', args)).startsWith("Replaced 'x' (sampled)"));
  const valid = await call('validate_instrument', { definition: sampled('x') });
  assert.equal(text(valid), "Valid: 'x' (sampled) plays as the app checks it; nothing was written.");
  assert.equal(valid.structuredContent.would_replace, true);

  // Refused before the handler: the schema check.
  assert.match(await refuse('put_instrument', { definition: sampled('y'), samples: [{ file: 'a'.repeat(201), from: b }] }), /.+/);
  assert.match(await refuse('patch_instrument', { id: 'x', patch: '[]' }), /.+/);
  assert.ok(!fs.existsSync(path.join(dirs.library, 'instruments', 'y')));

  const patched = await call('patch_instrument', { id: 'x', patch: [{ op: 'replace', path: '/name', value: 'Renamed' }] });
  assert.ok(text(patched).startsWith("Applied 1 change to 'x'. Replaced 'x' (sampled)"), text(patched));
  assert.equal(patched.structuredContent.patched, 1);
  const keys = Object.keys(JSON.parse(fs.readFileSync(path.join(folder, 'definition.json'), 'utf8')));
  assert.equal(keys.at(-1), 'name');

  const got = await call('get_instrument', { id: 'x' });
  assert.equal(got.structuredContent.builtin, false);
  assert.deepEqual(got.structuredContent.files.map((f) => f.file), ['definition.json', 'samples/a.wav', 'samples/b.wav']);
  const listed = await call('list_instruments', {});
  assert.deepEqual(listed.structuredContent.instruments.map((i) => i.id), ['x']);
  assert.equal(listed.structuredContent.stock.length, 11);
  assert.ok(text(await call('get_instrument', { id: 'piano' })).endsWith('or it will not play.'));

  const blocks = await call('list_blocks', {});
  assert.deepEqual(Object.keys(blocks.structuredContent), ['format', 'voice_families', 'budget_units', 'ns_per_unit',
    'character_format', 'builtins', 'chain_blocks', 'chain_block_catalog', 'bus_budget_units', 'fields', 'characters']);
  const described = await call('describe_parameters', { instrument: 'glass' });
  assert.ok(Array.isArray(described.structuredContent.parameters));
  assert.match(await refuse('describe_parameters', {}), /give an instrument id or an inline definition/);

  const removed = await call('remove_instrument', { id: 'x' });
  assert.equal(removed.structuredContent.removed, true);
  assert.ok(!fs.existsSync(folder));
  assert.match(await refuse('remove_instrument', { id: 'x' }), /no library instrument 'x'/);
});

test('characters: put, get, list and apply', async () => {
  const got = await call('get_character', { id: 'worn-cassette' });
  const character = { ...got.structuredContent.character, id: 'my-tape' };
  const put = await call('put_character', { character });
  assert.ok(text(put).startsWith("Wrote the attitude character 'my-tape' to "), text(put));
  assert.deepEqual(put.structuredContent.warnings, []);
  const listed = await call('list_characters', { field: 'attitude' });
  assert.ok(listed.structuredContent.characters.some((c) => c.id === 'my-tape' && c.origin === 'library'));

  const preview = await call('apply_character', { instrument: 'glass', character: 'my-tape', write: false });
  assert.ok(text(preview).startsWith("Previewed the attitude 'my-tape' (library) as glass's attitude"), text(preview));
  const saved = await call('apply_character', { instrument: 'glass', character: 'big-hall', save_as: 'glass-hall' });
  assert.ok(text(saved).endsWith("; saved as 'glass-hall'."), text(saved));
  assert.match(await refuse('apply_character', { instrument: 'glass', character: 'big-hall', save_as: 'glass-hall' }),
    /the library already has 'glass-hall' \(overwrite replaces it\)/);
});

test('chains: list, get and put', async () => {
  const listed = await call('list_chains', {});
  assert.equal(listed.structuredContent.chains.length, 9);
  assert.ok(text(listed).endsWith('): none.'));
  const first = listed.structuredContent.chains[0];
  const got = await call('get_chain', { id: first.id });
  const chain = { ...got.structuredContent.chain, id: 'mine', name: 'Mine' };
  const put = await call('put_chain', { chain: JSON.stringify(chain) });
  assert.equal(text(put), `Wrote the chain 'Mine' to ${fs.realpathSync(dirs.library)}/chains/mine.json.`);
  assert.match(await refuse('put_chain', { chain, overwrite: false }), /the library already has 'mine'/);
  assert.equal((await call('get_chain', { id: 'mine' })).structuredContent.origin, 'library');
});
