// Reads one double per line as 16 hex digits of its bits; writes String(x).
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
const view = new DataView(new ArrayBuffer(8));
const out = [];
for (const line of lines) {
  view.setBigUint64(0, BigInt('0x' + line));
  out.push(String(view.getFloat64(0)));
}
process.stdout.write(out.join('\n') + '\n');
