// fcm-v1-http2 sendMulticast with its defaults (10 connections x 100 streams):
// one message to COUNT tokens. Its API reports only the tokens FCM called
// unregistered and rejects on other failures, so the benchmark also counts
// the stand-in's 200 answers.
// usage: node fcm-v1-http2-send.js KEYFILE COUNT [CONNECTIONS STREAMS]
'use strict';
const fs = require('fs');
const FCM = require('fcm-v1-http2');
const { token, message, report } = require('./messages');

async function main() {
  const [keyFile, countArg, conns, streams] = process.argv.slice(2);
  if (!keyFile || !countArg) {
    console.error('usage: node fcm-v1-http2-send.js KEYFILE COUNT [CONNECTIONS STREAMS]');
    process.exit(2);
  }
  const count = Number(countArg);
  const client = new FCM({
    serviceAccount: JSON.parse(fs.readFileSync(keyFile, 'utf8')),
    maxConcurrentConnections: Number(conns || 10),
    maxConcurrentStreamsAllowed: Number(streams || 100),
  });
  const tokens = Array.from({ length: count }, (_, i) => token(i));
  const m = message(0);
  delete m.token;
  const t0 = process.hrtime.bigint();
  const unregistered = await client.sendMulticast(m, tokens);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  report(count - unregistered.length, unregistered.length, seconds);
  process.exit(unregistered.length === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error('fcm-v1-http2-send:', e && e.stack ? e.stack : e);
  process.exit(1);
});
