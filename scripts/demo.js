'use strict';
// What `npm start` shows: the module loads and its shell methods answer; the service double
// starts when it is part of the tree. Ends with two lines on what to try next.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const root = path.join(__dirname, '..');
const say = (s) => process.stdout.write(`${s}\n`);

// A child that holds file open for writing until killed, as an editor would.
async function holdOpenForWriting(file) {
  const child = spawn(process.execPath, ['-e',
    `require('fs').openSync(${JSON.stringify(file)}, 'r+'); process.stdout.write('open\\n'); setInterval(() => {}, 1000);`],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', () => reject(new Error('the helper process ended early')));
  });
  return child;
}

const mode = (file) => (fs.statSync(file).mode & 0o777).toString(8).padStart(3, '0');

async function shellMethods() {
  let VorelSync;
  try {
    ({ VorelSync } = require(root));
  } catch (err) {
    say(`the module did not load: ${err.message.split('\n')[0]}`);
    say('build it with "npm run build"');
    return false;
  }
  const v = new VorelSync();
  const methods = Object.getOwnPropertyNames(VorelSync.prototype).filter((n) => n !== 'constructor');
  say(`module loaded: VorelSync with ${methods.length} methods (${methods.join(', ')})`);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-demo-'));
  const file = path.join(dir, 'demo file.txt');
  fs.writeFileSync(file, 'demo\n');
  try {
    say(`\nfileIsLocked("${file}"), nobody has it open:`);
    say(`  -> ${v.fileIsLocked(file)}`);
    const holder = await holdOpenForWriting(file);
    try {
      say(`fileIsLocked, while another process holds it open for writing (pid ${holder.pid}):`);
      say(`  -> ${v.fileIsLocked(file)}`);
    } finally {
      holder.kill();
    }
    say('fileIsLocked of a file that does not exist:');
    say(`  -> ${v.fileIsLocked(path.join(dir, 'missing'))}`);

    say(`\nsetFileAttrReadOnly(file, 1), mode before ${mode(file)}:`);
    v.setFileAttrReadOnly(file, 1);
    say(`  -> mode ${mode(file)}`);
    say('setFileAttrReadOnly(file, 0):');
    v.setFileAttrReadOnly(file, 0);
    say(`  -> mode ${mode(file)}`);

    const escaped = encodeURIComponent(file);
    say(`\nnotifyExplorer1("${escaped}", 8192, "7") (no file manager here: the module logs it):`);
    say(`  -> ${v.notifyExplorer1(escaped, 8192, '7')}`);

    try {
      v.fileIsLocked(42);
    } catch (err) {
      say(`\nfileIsLocked(42) is refused: ${err.name}: ${err.message}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return true;
}

// Runs the service double in the foreground until Ctrl-C, when it is part of the tree.
function startDouble() {
  const server = path.join(root, 'double', 'server.js');
  if (!fs.existsSync(server)) return null;
  say('\nstarting the service double (Ctrl-C ends it):');
  const child = spawn(process.execPath, [server], { cwd: root, stdio: 'inherit' });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
  return new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig ? 0 : code)));
}

async function main() {
  const loaded = await shellMethods();
  const running = startDouble();
  say('');
  say('Try: node scriptside/cli.js --data /tmp/vorel-data setup --account 1 --session-server 127.0.0.2 --file-server 127.0.0.2:8443,');
  say('then "add ~/Sync --server-info \'{"fileId":"1"}\'", "list" and "run" (node scriptside/cli.js --help tells the rest).');
  if (running) return running;
  return loaded ? 0 : 1;
}

main().then((code) => process.exit(code), (err) => {
  process.stderr.write(`demo failed: ${err.stack}\n`);
  process.exit(1);
});
