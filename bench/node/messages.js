// The messages both Node senders get, alike to those of our sender: each to
// its own fixed-width token, ~190 bytes of JSON on the wire; or the message
// objects of a JSONL file (one request body or message object per line).
'use strict';
const fs = require('fs');

function token(i) {
  return 'bench-token-' + String(i).padStart(8, '0');
}

function message(i) {
  return {
    token: token(i),
    notification: { title: 'Bench', body: 'A message of about one hundred ninety bytes' },
    data: { k1: 'v1', k2: 'v2' },
    android: { priority: 'high' },
  };
}

function fromJsonl(path) {
  return fs
    .readFileSync(path, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l, n) => {
      const o = JSON.parse(l);
      if (typeof o !== 'object' || o === null) throw new Error(`${path}:${n + 1}: not a JSON object`);
      return o.message !== undefined ? o.message : o;
    });
}

// The one result line the benchmark scripts read.
function report(sent, failed, seconds) {
  console.log(`sent=${sent} failed=${failed} seconds=${seconds.toFixed(4)}`);
}

module.exports = { token, message, fromJsonl, report };
