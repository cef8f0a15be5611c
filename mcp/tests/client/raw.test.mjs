// Raw bytes on the server's standard input, as a careless client might send
// them, and the exact lines that come back.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { exe, makeRoot, serverArgs, serverEnv, removeRoot } from './support.mjs';

const dirs = makeRoot('raw');
after(() => removeRoot(dirs));

// Writes the input, closes standard input and collects what the server said.
function session(input, extraArgs = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(exe, [...serverArgs(dirs), ...extraArgs], { env: serverEnv(dirs), stdio: 'pipe' });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.on('error', reject);
    child.on('close', (status) => {
      const text = Buffer.concat(out).toString('utf8');
      const lines = text.split('\n');
      assert.equal(lines.pop(), '', 'every reply ends with a line feed');
      resolve({ status, lines, replies: lines.map((l) => JSON.parse(l)), stderr: Buffer.concat(err).toString('utf8') });
    });
    child.stdin.end(input);
  });
}

const request = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
const errorLine = (code, message, id = null) => JSON.stringify({ jsonrpc: '2.0', id, error: { code, message } });

test('malformed lines get their exact errors and the next line is served', async () => {
  const input = Buffer.concat([
    Buffer.from('\n   \n'),
    Buffer.from('[]\n'),
    Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x7d, 0x0a]),
    Buffer.from('{\n'),
    Buffer.from('{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}\n'),
    Buffer.from('{"jsonrpc":"2.0","id":true,"method":"ping"}\n'),
    Buffer.from(request(3, 'resources/list') + '\n'),
    Buffer.from(request(4, 'ping') + '\n'),
  ]);
  const { status, lines } = await session(input);
  assert.equal(status, 0);
  // Pings and unreadable lines are answered as they are read, other requests
  // in turn by the executor: compare the replies as a set.
  const parseErrors = lines.filter((l) => l.includes('"not valid JSON: '));
  assert.equal(parseErrors.length, 2);
  for (const line of parseErrors) assert.equal(JSON.parse(line).id, null);
  assert.deepEqual(lines.filter((l) => !parseErrors.includes(l)).sort(), [
    errorLine(-32600, 'empty batch'),
    errorLine(-32700, 'message is not UTF-8'),
    errorLine(-32600, 'not a JSON-RPC 2.0 request (needs "jsonrpc": "2.0", a method and a string or number id)', true),
    errorLine(-32601, 'method not found: resources/list (this server offers tools and prompts)', 3),
    JSON.stringify({ jsonrpc: '2.0', id: 4, result: {} }),
  ].sort());
});

test('a line of exactly the limit is read, one byte more is refused', async () => {
  const limit = 1024;
  const pad = (n) => {
    const head = '{"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":"';
    const tail = '"}}';
    return head + 'x'.repeat(n - head.length - tail.length) + tail;
  };
  const atLimit = pad(limit);
  const over = pad(limit + 1);
  assert.equal(Buffer.byteLength(atLimit), limit);
  const input = `${atLimit}\n${over}\n${request(8, 'ping')}\n`;
  const { lines } = await session(input, ['--max-message-bytes', String(limit)]);
  assert.deepEqual(lines, [
    JSON.stringify({ jsonrpc: '2.0', id: 7, result: {} }),
    errorLine(-32600, `message of ${limit + 1} bytes is over the ${limit}-byte limit; send large files by path`),
    JSON.stringify({ jsonrpc: '2.0', id: 8, result: {} }),
  ]);
});

test('a batch of two requests and a notification gets one array of two', async () => {
  const batch = JSON.stringify([
    { jsonrpc: '2.0', id: 'a', method: 'ping' },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 5, method: 'tools/list' },
  ]);
  const { status, replies } = await session(batch + '\n');
  assert.equal(status, 0);
  assert.equal(replies.length, 1);
  assert.ok(Array.isArray(replies[0]));
  assert.deepEqual(replies[0].map((r) => r.id).sort(), [5, 'a'].sort());
});

test('versions negotiate', async () => {
  for (const asked of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']) {
    const { replies } = await session(request(1, 'initialize', { protocolVersion: asked }) + '\n');
    assert.equal(replies[0].result.protocolVersion, asked);
    assert.equal(replies[0].result.serverInfo.name, 'vorn-mcp');
  }
  for (const odd of [20250618, '1999-01-01']) {
    const { replies } = await session(request(1, 'initialize', { protocolVersion: odd }) + '\n');
    assert.equal(replies[0].result.protocolVersion, '2025-11-25');
  }
});

test('closing standard input ends the server cleanly', async () => {
  const { status, lines, stderr } = await session('');
  assert.equal(status, 0);
  assert.deepEqual(lines, []);
  assert.equal(stderr, '');
});
