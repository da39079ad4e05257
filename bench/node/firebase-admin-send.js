// firebase-admin sendEach in batches (500 by default), one batch after the
// other, as its users send a campaign. Every reply is checked: success and a
// message id naming a message of the project.
// usage: node firebase-admin-send.js KEYFILE PROJECT (COUNT | --jsonl FILE) [BATCH]
'use strict';
const fs = require('fs');
const { initializeApp, cert } = require('firebase-admin/app');
const { getMessaging } = require('firebase-admin/messaging');
const { message, fromJsonl, report } = require('./messages');

async function main() {
  const [keyFile, project, what, arg4, arg5] = process.argv.slice(2);
  if (!keyFile || !project || !what) {
    console.error('usage: node firebase-admin-send.js KEYFILE PROJECT (COUNT | --jsonl FILE) [BATCH]');
    process.exit(2);
  }
  let messages;
  let batchArg = arg4;
  if (what === '--jsonl') {
    messages = fromJsonl(arg4);
    batchArg = arg5;
  } else {
    messages = Array.from({ length: Number(what) }, (_, i) => message(i));
  }
  const batch = Number(batchArg || 500);
  const key = JSON.parse(fs.readFileSync(keyFile, 'utf8'));
  const app = initializeApp({ credential: cert(key), projectId: project });
  const messaging = getMessaging(app);
  // A stand-in's counter, or an id of FCM's form "0:<digits>%<hex>".
  const want = new RegExp(`^projects/${project}/messages/([0-9]+|0:[0-9]+%[0-9a-f]+)$`);
  let ok = 0;
  let failed = 0;
  const t0 = process.hrtime.bigint();
  for (let off = 0; off < messages.length; off += batch) {
    const r = await messaging.sendEach(messages.slice(off, off + batch));
    r.responses.forEach((x, i) => {
      if (x.success && want.test(x.messageId)) {
        ++ok;
      } else if (++failed <= 3) {
        console.error(`message ${off + i}: ${x.success ? 'id ' + x.messageId : x.error && x.error.message}`);
      }
    });
    if (r.responses.length !== Math.min(batch, messages.length - off)) {
      console.error(`batch at ${off}: ${r.responses.length} results`);
      failed += Math.min(batch, messages.length - off) - r.responses.length;
    }
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  report(ok, failed, seconds);
  await app.delete();
  process.exit(ok === messages.length && failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error('firebase-admin-send:', e && e.stack ? e.stack : e);
  process.exit(1);
});
