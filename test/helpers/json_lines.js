'use strict';
// The host link's reading side: one JSON message a line; a line that is not JSON is dropped.
const readline = require('node:readline');

function onJsonLines(stream, handle) {
  readline.createInterface({ input: stream }).on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    handle(m);
  });
}

module.exports = { onJsonLines };
