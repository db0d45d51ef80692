'use strict';
// The test CA helper and the command that starts the double.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const os = require('node:os');

const { makeTestCa, signedInFull } = require('../../double/testca');
const { randomAddress } = require('./helpers');

test('test CA: the server certificate verifies for its address and name only', () => {
  const ca = makeTestCa({ hosts: ['127.0.0.9', 'files.test'] });
  try {
    const verify = (...extra) => execFileSync('openssl', ['verify', '-CAfile', ca.caFile, ...extra, ca.certFile], { stdio: 'pipe' });
    verify('-verify_ip', '127.0.0.9');
    verify('-verify_hostname', 'files.test');
    assert.throws(() => verify('-verify_ip', '127.0.0.8'));
    assert.throws(() => verify('-verify_hostname', 'other.test'));
  } finally {
    ca.cleanup();
  }
  assert.equal(fs.existsSync(ca.dir), false);
  assert.throws(() => makeTestCa({ hosts: ['a b'] }), /unusable host/);
});

// Self-signed P-256 certificates whose signatures' r and s have the byte lengths named
// (DER: a leading zero byte before a number whose top bit is set, none left before a
// smaller one).
const signatures = [
  { name: 'r 32, s 32', full: true, pem: [
      '-----BEGIN CERTIFICATE-----',
      'MIIBbDCCAROgAwIBAgIUKFwPPA3st8w6ekrppGIFet6Qg38wCgYIKoZIzj0EAwIw',
      'DDEKMAgGA1UEAwwBeDAeFw0yNjEyMzExODIxMTBaFw0yNzAxMDIxODIxMTBaMAwx',
      'CjAIBgNVBAMMAXgwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQsk334hqs//PW2',
      'qRQN3BbH3YQPzbMM3egAeqR1bV2tcNBdhhfjGu/stNf0dBn4133wC3/tqRv5sR3z',
      'BpPq2i9xo1MwUTAdBgNVHQ4EFgQUI5HLPLxZn32cUHeKW31juBf3ntQwHwYDVR0j',
      'BBgwFoAUI5HLPLxZn32cUHeKW31juBf3ntQwDwYDVR0TAQH/BAUwAwEB/zAKBggq',
      'hkjOPQQDAgNHADBEAiBbQ4E6su0eTddLNqcPeXb9uR5JAdLl0TKvJaWu0TtglAIg',
      'QNQ3jfutqNzpDfNTPXEoknWK8+VgjTGTbizoAOQyyZM=',
      '-----END CERTIFICATE-----',
    ].join('\n') },
  { name: 'r 33 (sign byte), s 33 (sign byte)', full: true, pem: [
      '-----BEGIN CERTIFICATE-----',
      'MIIBbjCCAROgAwIBAgIUfpw8n7BPJhM+A9PSR6VP5LxdMJswCgYIKoZIzj0EAwIw',
      'DDEKMAgGA1UEAwwBeDAeFw0yNjEyMzExODIxMTBaFw0yNzAxMDIxODIxMTBaMAwx',
      'CjAIBgNVBAMMAXgwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASVQ8JK+n1uaAU0',
      'h4IEZcU73DqVygJeCssOYdGVMkqZKoIjqSmDnrC8iDDRKrHkTvR8t36Y52TqF4Ml',
      'SEeF+YPwo1MwUTAdBgNVHQ4EFgQUm5riGGPbnShJmKiyMGUA5bYj7IQwHwYDVR0j',
      'BBgwFoAUm5riGGPbnShJmKiyMGUA5bYj7IQwDwYDVR0TAQH/BAUwAwEB/zAKBggq',
      'hkjOPQQDAgNJADBGAiEA0o2DWgd4PnLzQIHcCBqzrEt6Jb/k/MCv1XXtOrqfdp4C',
      'IQDFbHFsHzeC9PT28X2tsSDN4XEPZlaL+TWnJukrwFrHUw==',
      '-----END CERTIFICATE-----',
    ].join('\n') },
  { name: 'r 32, s 31', full: false, pem: [
      '-----BEGIN CERTIFICATE-----',
      'MIIBazCCAROgAwIBAgIUEb1zUp29vwG6UPFygriwEjhBnrswCgYIKoZIzj0EAwIw',
      'DDEKMAgGA1UEAwwBeDAeFw0yNjEyMzExODIxMTFaFw0yNzAxMDIxODIxMTFaMAwx',
      'CjAIBgNVBAMMAXgwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATR4OutrDzZv0RK',
      'SycpMTOvmEbp6iVH3S9248844gbKSm/rQVIE3m49BIwg3P6wQ/ZuW9UwuJ5cUXD2',
      '+L+6TWA6o1MwUTAdBgNVHQ4EFgQU9qz4rxpmtEnFs8QVUZNIh30H3u8wHwYDVR0j',
      'BBgwFoAU9qz4rxpmtEnFs8QVUZNIh30H3u8wDwYDVR0TAQH/BAUwAwEB/zAKBggq',
      'hkjOPQQDAgNGADBDAiAjoGczqvi7MF/OoWfX+GZETu8I2fenFHI9O+kKJLBEMQIf',
      'DtAuqxWMjkJWwAZpp3dqq2fPXMTz+AEIgNSYQ4rsrw==',
      '-----END CERTIFICATE-----',
    ].join('\n') },
  { name: 'r 31, s 33 (sign byte)', full: false, pem: [
      '-----BEGIN CERTIFICATE-----',
      'MIIBbDCCAROgAwIBAgIUDu21NZcgl5WypjCrtrWf92WKElowCgYIKoZIzj0EAwIw',
      'DDEKMAgGA1UEAwwBeDAeFw0yNjEyMzExODIxMTJaFw0yNzAxMDIxODIxMTJaMAwx',
      'CjAIBgNVBAMMAXgwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATJe8TSTeE/RSRt',
      'p6pFdkvCxicZVcPzO9V+mIjbqj+pHD0y5XMyoye/4ekVI4duyKE3h5bR8+DTia6+',
      'dSZsakPro1MwUTAdBgNVHQ4EFgQUtP4B0kyyRtpnSwBkACtyx5PC0kMwHwYDVR0j',
      'BBgwFoAUtP4B0kyyRtpnSwBkACtyx5PC0kMwDwYDVR0TAQH/BAUwAwEB/zAKBggq',
      'hkjOPQQDAgNHADBEAh8pOuYS59qIBUcfffmMRKJVZ5wDmEBfHCYk7KHlhRjUAiEA',
      'pALsO1YOz85Re49cER5DvWnMVTh8wQ/iwN8nxP6OaHs=',
      '-----END CERTIFICATE-----',
    ].join('\n') },
  { name: 'r 31 with a sign byte, s 32', full: false, pem: [
      '-----BEGIN CERTIFICATE-----',
      'MIIBbDCCAROgAwIBAgIUBbvliSLXm7xVDbhJl0o1vGdUik4wCgYIKoZIzj0EAwIw',
      'DDEKMAgGA1UEAwwBeDAeFw0yNjEyMzExODIxMTFaFw0yNzAxMDIxODIxMTFaMAwx',
      'CjAIBgNVBAMMAXgwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATVhZd8q+Zbtols',
      'eoP5VFT0hVrdXzE2hppW+ZAjSx5FlG9Jr8du5AvbdM1tz1rPbDDKcfXTG+VAo5e3',
      'sCFkk0Tmo1MwUTAdBgNVHQ4EFgQUhfT8aIB0ECpfi0ziCx9aN8x7E6swHwYDVR0j',
      'BBgwFoAUhfT8aIB0ECpfi0ziCx9aN8x7E6swDwYDVR0TAQH/BAUwAwEB/zAKBggq',
      'hkjOPQQDAgNHADBEAiAA6AXA9a0Y8HdUguLj3P+qYw1KlC8IXirWOAeLBn/naQIg',
      'eI8EYSXgzYj/2EJD1J+1LtrvILrjDt5fU17y55TmeJU=',
      '-----END CERTIFICATE-----',
    ].join('\n') },
];

test('test CA: a signature counts as in full only when both its numbers take 32 bytes', () => {
  for (const c of signatures) assert.equal(signedInFull(c.pem), c.full, c.name);
});

test('test CA: the CA and the server certificate it makes are signed in full', () => {
  // Without the signing again, about one CA in 32 (two signatures) would fail here.
  for (let i = 0; i < 24; i++) {
    const ca = makeTestCa();
    try {
      assert.ok(signedInFull(fs.readFileSync(ca.caFile)), 'the CA');
      assert.ok(signedInFull(fs.readFileSync(ca.certFile)), 'the server certificate');
    } finally {
      ca.cleanup();
    }
  }
});

test('node double/server.js prints where it listens and serves TLS with the CA it names', async (t) => {
  const address = randomAddress();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-cli-'));
  t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
  const child = spawn(process.execPath, [path.join(__dirname, '../../double/server.js'), '--address', address, '--data', dataDir, '--json',
    '--http-port', '0', '--https-port', '0', '--control-port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGTERM'));
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    child.once('exit', (code) => reject(new Error(`exited ${code}`)));
  });
  const where = JSON.parse(line);
  assert.equal(where.address, address);
  assert.equal(where.pomeloPort, 3080);
  const socket = tls.connect({ host: address, port: 3080, ca: fs.readFileSync(where.caFile) });
  await new Promise((resolve, reject) => {
    socket.once('secureConnect', resolve);
    socket.once('error', reject);
  });
  assert.equal(socket.authorized, true);
  socket.destroy();
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  assert.equal(await exited, 0);
});

test('the double refuses to listen outside loopback', async () => {
  const { startDouble } = require('../../double');
  await assert.rejects(startDouble({ address: '0.0.0.0', out: null }), /loopback/);
  await assert.rejects(startDouble({ address: '10.1.2.3', out: null }), /loopback/);
});
