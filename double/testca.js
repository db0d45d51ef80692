'use strict';
// A throw-away certificate authority for tests: a CA and one server certificate for a given
// IP address or host name, made with the openssl command in a temporary folder. The C++ and
// Node tests point VOREL_CA_FILE at `caFile`; the double serves `certFile` and `keyFile`.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// The items of the DER text buf[start, end): { tag, start, end } of each one's content.
function derItems(buf, start = 0, end = buf.length) {
  const items = [];
  for (let at = start; at < end;) {
    const tag = buf[at];
    let length = buf[at + 1];
    let content = at + 2;
    if (length & 0x80) {
      const bytes = length & 0x7f;
      length = 0;
      for (let i = 0; i < bytes; i++) length = length * 256 + buf[content + i];
      content += bytes;
    }
    if (content + length > end) throw new Error('truncated DER');
    items.push({ tag, start: content, end: content + length });
    at = content + length;
  }
  return items;
}

// Whether both numbers (r, s) of a certificate's ECDSA signature take the curve's whole size
// in bytes. Wine's crypt32 misreads a signature whose r or s is shorter (DER leaves out
// leading zero bytes: about one signature in 64) and refuses the chain as badly signed, so
// a client under wine (libcurl through Schannel) would fail the check of a sound certificate.
function signedInFull(pem, size = 32) {
  const der = new crypto.X509Certificate(pem).raw;
  const [cert] = derItems(der);
  const [, , signature] = derItems(der, cert.start, cert.end);
  // A BIT STRING: its first byte counts the unused bits.
  const [numbers] = derItems(der, signature.start + 1, signature.end);
  return derItems(der, numbers.start, numbers.end).every(({ start, end }) => {
    let first = start;
    while (first < end && der[first] === 0) first++;
    return end - first === size;
  });
}

// Runs a signing step again (a new signature each time) until the certificate it writes is
// signed in full.
function signInFull(step, certPath) {
  for (let attempt = 0; attempt < 20; attempt++) {
    step();
    if (signedInFull(fs.readFileSync(certPath))) return;
  }
  throw new Error(`no signature in full for ${certPath}`);
}

// hosts: one name or address, or an array of them; the first one is the subject's CN.
// dir: where to write (a new temporary folder when absent). Returns the paths and cleanup().
function makeTestCa({ hosts, dir } = {}) {
  const list = (Array.isArray(hosts) ? hosts : [hosts || '127.0.0.1']).map(String);
  for (const h of list) {
    if (!/^[A-Za-z0-9.:-]+$/.test(h)) throw new Error(`unusable host for a certificate: ${h}`);
  }
  const own = !dir;
  const where = dir || fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-ca-'));
  fs.mkdirSync(where, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  signInFull(() => openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30',
    '-subj', '/CN=Vorel Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], where), path.join(where, 'ca.pem'));
  openssl(['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', `/CN=${list[0]}`], where);
  const san = list.map((h) => (net.isIP(h) ? `IP:${h}` : `DNS:${h}`)).join(',');
  fs.writeFileSync(path.join(where, 'server.ext'),
    `basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n` +
    `extendedKeyUsage=serverAuth\nsubjectAltName=${san}\n`);
  signInFull(() => openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-CAcreateserial', '-out', 'server.pem', '-days', '30', '-extfile', 'server.ext'], where),
  path.join(where, 'server.pem'));
  return {
    dir: where,
    hosts: list,
    caFile: path.join(where, 'ca.pem'),
    caKeyFile: path.join(where, 'ca.key'),
    certFile: path.join(where, 'server.pem'),
    keyFile: path.join(where, 'server.key'),
    cleanup() {
      if (own) fs.rmSync(where, { recursive: true, force: true });
    },
  };
}

module.exports = { makeTestCa, signedInFull };

// node double/testca.js --host 127.0.0.5 [--host name] [--dir D]: prints the paths as JSON.
if (require.main === module) {
  const hosts = [];
  let dir;
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--host') hosts.push(argv[++i]);
    else if (argv[i] === '--dir') dir = argv[++i];
    else {
      process.stderr.write('usage: node double/testca.js --host H [--host H2] [--dir D]\n');
      process.exit(2);
    }
  }
  const ca = makeTestCa({ hosts: hosts.length ? hosts : undefined, dir });
  process.stdout.write(JSON.stringify({ dir: ca.dir, caFile: ca.caFile, certFile: ca.certFile,
    keyFile: ca.keyFile }) + '\n');
}
