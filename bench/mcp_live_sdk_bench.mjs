// "mcp/live/get_song_drums_sdk": get_song_drums through the protocol SDK's
// client and vorn-mcp against a listener of this script that answers every
// request with one fixed 64 KiB reply, beside a list_skills call from the
// same client, in paired alternating rounds (the first swapped each time, so
// load on the machine falls on both). Prints the medians and "ratio", ours
// over list_skills, against its bound of 3.
//
//   node bench/mcp_live_sdk_bench.mjs build/release/mcp/vorn-mcp [rounds]
//
// The SDK comes from the client tests' pinned packages (scripts/install-deps).
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { Client } from '../mcp/tests/client/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StdioClientTransport } from '../mcp/tests/client/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js';

const exe = process.argv[2];
const rounds = Number(process.argv[3] ?? 200);
if (!exe) throw new Error('give the vorn-mcp program');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-live-bench-'));
const data = path.join(root, 'data');
fs.mkdirSync(data);
const id = crypto.randomBytes(16).toString('hex');
const folder = `/tmp/vorn-agent-${id}`;
fs.mkdirSync(folder, { mode: 0o700 });
fs.writeFileSync(path.join(data, 'agent-session'), id);

const head = '{"result":{"session":"' + id + '","song_id":"s","revision":1,"pad":"';
const tail = '"}}\n';
const reply = head + 'x'.repeat(65536 - head.length - tail.length) + tail;
const server = net.createServer((socket) => {
  let got = '';
  socket.on('data', (chunk) => {
    got += chunk;
    if (got.includes('\n')) socket.end(reply);
  });
});
await new Promise((resolve) => server.listen(path.join(folder, 'song.sock'), resolve));

const env = { HOME: root, VORN_DESKTOP_DATA_DIR: data, PATH: process.env.PATH ?? '/usr/bin:/bin' };
const transport = new StdioClientTransport({
  command: exe, args: ['--library', path.join(root, 'library'), '--scratch', path.join(root, 'scratch')], env,
});
const client = new Client({ name: 'vorn-live-bench', version: '1.0.0' });
await client.connect(transport);

const time = async (call) => {
  const t0 = process.hrtime.bigint();
  const got = await call();
  if (got.isError) throw new Error(JSON.stringify(got.content));
  return Number(process.hrtime.bigint() - t0) / 1000;
};
const drums = () => client.callTool({ name: 'get_song_drums', arguments: {} });
const skills = () => client.callTool({ name: 'list_skills', arguments: {} });
for (let i = 0; i < 10; ++i) { await drums(); await skills(); }
const ours = [];
const peer = [];
for (let i = 0; i < rounds; ++i) {
  if (i % 2) { ours.push(await time(drums)); peer.push(await time(skills)); }
  else { peer.push(await time(skills)); ours.push(await time(drums)); }
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const o = median(ours);
const p = median(peer);
console.log(JSON.stringify({ name: 'mcp/live/get_song_drums_sdk', rounds, ours_us: o, list_skills_us: p, ratio: o / p, bound: 3 }));

await client.close();
server.close();
fs.rmSync(folder, { recursive: true, force: true });
fs.rmSync(root, { recursive: true, force: true });
