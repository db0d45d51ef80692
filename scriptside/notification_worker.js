'use strict';
// The worker thread of the notification server: serves the requests and hands each parsed
// notification to the script thread.

const { parentPort } = require('worker_threads');
const { NotificationHttpServer, FORWARDED } = require('./notification_server');

const server = new NotificationHttpServer();
for (const kind of FORWARDED) server.on(kind, (fields) => parentPort.postMessage({ op: 'event', kind, fields }));

parentPort.on('message', async (m) => {
  if (m.op === 'listen') {
    try {
      parentPort.postMessage({ op: 'listening', port: await server.listen(m.port) });
    } catch (err) {
      parentPort.postMessage({ op: 'listenError', message: err.message, code: err.code });
    }
  } else if (m.op === 'close') {
    await server.close();
    parentPort.postMessage({ op: 'closed' });
  }
});
