// The server as an agent client sees it, through the protocol SDK's client,
// which checks every answer against the protocol's schemas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { PromptListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot } from './support.mjs';

const timeouts = { timeout: 60_000, resetTimeoutOnProgress: true };
let dirs;
let client;
let transport;
const stderrLines = [];
const promptChanges = [];

before(async () => {
  dirs = makeRoot('sdk');
  transport = new StdioClientTransport({ command: exe, args: serverArgs(dirs), env: serverEnv(dirs), stderr: 'pipe' });
  transport.stderr.setEncoding('utf8');
  let pending = '';
  transport.stderr.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    stderrLines.push(...lines);
  });
  client = new Client({ name: 'vorn-client-test', version: '1.0.0' });
  client.setNotificationHandler(PromptListChangedNotificationSchema, () => promptChanges.push(Date.now()));
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  removeRoot(dirs);
  for (const line of stderrLines) assert.match(line, /^vorn-mcp: /);
});

test('the server introduces itself', () => {
  const info = client.getServerVersion();
  assert.equal(info.name, 'vorn-mcp');
  assert.equal(info.title, 'VORN instruments');
  assert.equal(info.version, '0.1.0');
  assert.ok(client.getServerCapabilities().prompts.listChanged);
  assert.ok(client.getInstructions().length > 1000);
});

test('tools/list gives the bound tools with their schemas', async () => {
  const { tools } = await client.listTools(undefined, timeouts);
  assert.deepEqual(tools.map((t) => t.name).filter((n) => n.endsWith('_skill') || n.endsWith('_skills') || n === 'render_phrase'),
    ['list_skills', 'get_skill', 'save_skill', 'render_phrase']);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object');
    assert.ok(t.description.length > 0);
  }
});

test('list_skills gives the five built-in skills', async () => {
  const result = await client.callTool({ name: 'list_skills', arguments: {} }, undefined, timeouts);
  assert.notEqual(result.isError, true);
  const skills = result.structuredContent.skills;
  assert.equal(skills.length, 5);
  assert.ok(skills.every((s) => s.built_in === true));
  assert.match(result.content[0].text, /^5 skills\. /);
});

test('get_skill writes the usage mark', async () => {
  const { structuredContent: listed } = await client.callTool({ name: 'list_skills', arguments: {} }, undefined, timeouts);
  const name = listed.skills[0].name;
  const got = await client.callTool({ name: 'get_skill', arguments: { name } }, undefined, timeouts);
  assert.equal(got.structuredContent.name, name);
  const mark = JSON.parse(fs.readFileSync(path.join(dirs.data, 'assistant-used.json'), 'utf8'));
  assert.ok(JSON.stringify(mark).includes(name), JSON.stringify(mark));

  const missing = await client.callTool({ name: 'get_skill', arguments: { name: 'no-such-skill' } }, undefined, timeouts);
  assert.equal(missing.isError, true);
});

test('save_skill notes a taken name, and a retitle on disk announces the prompts once', async () => {
  const draft = { title: 'Lo-fi tape', description: 'Tape it. Use when asked.', body: 'Do it.\n\n1. Tape.' };
  const first = await client.callTool({ name: 'save_skill', arguments: draft }, undefined, timeouts);
  assert.equal(first.structuredContent.saved_as, 'lo-fi-tape');
  const second = await client.callTool({ name: 'save_skill', arguments: draft }, undefined, timeouts);
  assert.equal(second.structuredContent.saved_as, 'lo-fi-tape-2');
  assert.match(second.content[0].text, /\(as lo-fi-tape-2: lo-fi-tape was taken\)/);

  // Let the saves' own change be announced, then retitle one by hand.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const before = promptChanges.length;
  const file = first.structuredContent.path;
  fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replaceAll('Lo-fi tape', 'Tape echo'));
  const started = Date.now();
  while (promptChanges.length === before && Date.now() - started < 5000) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(promptChanges.length, before + 1);
  assert.ok(promptChanges[before] - started <= 2000 + 500, `${promptChanges[before] - started} ms`);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(promptChanges.length, before + 1);

  const { prompts } = await client.listPrompts(undefined, timeouts);
  assert.ok(prompts.some((p) => p.title === 'Tape echo'), JSON.stringify(prompts.map((p) => p.title)));
});

test('prompts/list and prompts/get answer', async () => {
  const { prompts } = await client.listPrompts(undefined, timeouts);
  assert.ok(prompts.length >= 5);
  const got = await client.getPrompt({ name: prompts[0].name }, timeouts);
  assert.equal(got.messages[0].role, 'user');
  assert.equal(got.messages[0].content.type, 'text');
});

test('an unknown tool is a protocol error', async () => {
  await assert.rejects(client.callTool({ name: 'sing', arguments: {} }, undefined, timeouts), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /unknown tool: sing \(tools\/list gives the available tools\)/);
    return true;
  });
});
