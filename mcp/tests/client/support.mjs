// Shared set-up for the client tests: a private folder per test file with its
// own HOME, desktop data, library and scratch, and the server's environment.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const exe = process.env.VORN_MCP;
if (!exe) throw new Error('VORN_MCP names the vorn-mcp program to test');

export function makeRoot(label) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `vorn-mcp-client-${label}-`));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    data: path.join(root, 'data'),
    library: path.join(root, 'library'),
    scratch: path.join(root, 'scratch'),
  };
  for (const d of [dirs.home, dirs.data, dirs.library]) fs.mkdirSync(d, { recursive: true });
  return dirs;
}

// Only what the server needs, plus the sanitizers' settings of the build.
export function serverEnv(dirs) {
  const env = { HOME: dirs.home, VORN_DESKTOP_DATA_DIR: dirs.data, PATH: process.env.PATH ?? '/usr/bin:/bin' };
  for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS', 'TMPDIR']) {
    if (process.env[key]) env[key] = process.env[key];
  }
  return env;
}

// A sanitized build runs long calls several times slower, so the build may
// lengthen the server's limit; a test's own --timeout comes later and wins.
export const slowdown = process.env.VORN_MCP_TIMEOUT ? 5 : 1;

export function serverArgs(dirs) {
  const limit = process.env.VORN_MCP_TIMEOUT;
  return ['--library', dirs.library, '--scratch', dirs.scratch, ...(limit ? ['--timeout', limit] : [])];
}

export function removeRoot(dirs) {
  fs.rmSync(dirs.root, { recursive: true, force: true });
}

// Whether a process is running (not gone, not a zombie).
export const alive = (pid) => {
  try {
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return false;
  }
};

// The worker children a server has started now.
export function workerChildren(pid) {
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
