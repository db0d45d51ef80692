'use strict';
// The script side's view of the network, handed to the module's touch every few seconds:
// 1 when the session server accepts a TCP connection, 0 otherwise. The module refuses a
// heartbeat of 1 while its own session is offline, so "the server is reachable but the engine
// is not connected" ends the host after its watchdog period, while an unreachable server only
// makes the engine wait.

const net = require('net');

const SESSION_PORT = 3080;

function splitHostPort(hostPort, defaultPort) {
  const m = /^\[([^\]]+)\](?::(\d+))?$/.exec(hostPort) || /^([^:]+)(?::(\d+))?$/.exec(hostPort);
  if (!m) return { host: hostPort, port: defaultPort };
  return { host: m[1], port: m[2] ? Number(m[2]) : defaultPort };
}

// Returns a function that resolves to 1 or 0 within timeoutMs.
function tcpProbe(hostPort, { port = SESSION_PORT, timeoutMs = 2000 } = {}) {
  const target = splitHostPort(hostPort, port);
  return () => new Promise((resolve) => {
    const socket = net.connect({ host: target.host, port: target.port });
    const done = (state) => {
      socket.destroy();
      resolve(state);
    };
    socket.setTimeout(timeoutMs, () => done(0));
    socket.once('connect', () => done(1));
    socket.once('error', () => done(0));
  });
}

const fixed = (state) => () => Promise.resolve(state);

module.exports = { tcpProbe, fixed, splitHostPort, SESSION_PORT };
