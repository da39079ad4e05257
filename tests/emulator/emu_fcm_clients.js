// Cases for emu_fcm_clients_test.sh: firebase-admin, fcm-v1-http2 and curl
// against the emulator, each checked on the client's own view and on the
// emulator's records.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { initializeApp, cert } = require('firebase-admin/app');
const { getMessaging } = require('firebase-admin/messaging');
const FCM = require('fcm-v1-http2');

const keyFile = process.env.EMU_KEY_FILE;
const control = process.env.EMU_CONTROL;
const recordsFile = process.env.EMU_RECORDS;
const key = JSON.parse(fs.readFileSync(keyFile, 'utf8'));
const project = key.project_id;

const app = initializeApp({ credential: cert(keyFile) }, 'emulator');
const messaging = getMessaging(app);

function records() {
  return fs.readFileSync(recordsFile, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
}
// The records a step leaves, and the sends among them.
async function recorded(step) {
  const before = records().length;
  const result = await step();
  const added = records().slice(before);
  return { result, added, sends: added.filter((r) => r.kind === 'send') };
}
function tokenOf(r) {
  return JSON.parse(r.body).message.token;
}
async function ctl(method, path, body) {
  const res = await fetch(control + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  assert.equal(res.status, 200, `${method} ${path}: ${text}`);
  return text.trim().startsWith('{') || text.trim().startsWith('[') ? JSON.parse(text) : text;
}
function curl(args) {
  return execFileSync('curl', ['-sS', '--max-time', '20', '--cacert', process.env.EMU_CA, ...args], { encoding: 'utf8' });
}

const cases = [
  ['firebase-admin send() over HTTP/1.1, with its own token grant', async () => {
    const { result, added, sends } = await recorded(() =>
      messaging.send({ token: 'dev-1', data: { k: 'v' }, android: { priority: 'high', ttl: 3600 * 1000 } }));
    assert.match(result, new RegExp(`^projects/${project}/messages/0:`));
    const grant = added.find((r) => r.kind === 'token');
    assert.ok(grant, 'a token request was recorded');
    assert.equal(grant.outcome, 'token');
    assert.equal(grant.authority, 'oauth2.googleapis.com');
    assert.match(grant.body, /assertion=\*\*\*/);
    assert.match(grant.reply.body, /"access_token": "\*\*\*"/);
    assert.equal(sends.length, 1);
    const s = sends[0];
    assert.equal(s.protocol, 'http/1.1');
    assert.equal(s.outcome, 'delivered');
    assert.equal(s.path, `/v1/projects/${project}/messages:send`);
    assert.deepEqual(s.headers.find(([n]) => n === 'authorization'), ['authorization', 'Bearer ***']);
    const m = JSON.parse(s.body).message;
    assert.equal(m.android.priority, 'high');
    assert.equal(m.android.ttl, '3600s');
    assert.equal(JSON.parse(s.reply.body).name, result);
    // The bearer the client holds never reaches the records in clear.
    const { access_token: bearer } = await app.options.credential.getAccessToken();
    assert.ok(!fs.readFileSync(recordsFile, 'utf8').includes(bearer));
    assert.ok(!fs.readFileSync(recordsFile, 'utf8').includes('PRIVATE KEY'));
  }],

  ['firebase-admin send() to a token it does not know: registration-token-not-registered', async () => {
    const { result, sends } = await recorded(() => messaging.send({ token: 'never-registered' }).then(
      () => null, (e) => e));
    assert.ok(result, 'the send was refused');
    assert.equal(result.code, 'messaging/registration-token-not-registered');
    assert.equal(sends[0].reply.status, 404);
    assert.equal(sends[0].outcome, 'UNREGISTERED');
  }],

  ['firebase-admin send(dryRun): validated, not delivered', async () => {
    const before = await ctl('GET', '/counts');
    const name = await messaging.send({ token: 'dev-1', notification: { title: 't' } }, true);
    assert.equal(name, `projects/${project}/messages/fake_message_id`);
    const after = await ctl('GET', '/counts');
    assert.equal(after.validated, before.validated + 1);
    assert.equal(after.delivered, before.delivered);
  }],

  ['firebase-admin sendEach() over HTTP/2: each reply read as FCM gives it', async () => {
    const { result, sends } = await recorded(() => messaging.sendEach([
      { token: 'dev-1', data: { a: '1' } },
      { token: 'gone-token' },
      { token: 'dev-2', data: { big: 'x'.repeat(5000) } },
      { token: 'dev-2', data: { 'gcm.notification.x': 'y' } },
      { topic: 'news', data: { collapse_key: 'allowed' } },
    ]));
    assert.equal(result.successCount, 2);
    assert.equal(result.failureCount, 3);
    const r = result.responses;
    assert.ok(r[0].success && r[0].messageId.startsWith(`projects/${project}/messages/0:`));
    assert.equal(r[1].error.code, 'messaging/registration-token-not-registered');
    assert.equal(r[2].error.code, 'messaging/invalid-argument');
    assert.match(r[2].error.message, /too big/);
    assert.equal(r[3].error.code, 'messaging/invalid-argument');
    assert.ok(r[4].success);
    assert.equal(sends.length, 5);
    for (const s of sends) assert.equal(s.protocol, 'h2');
    assert.deepEqual(sends.map((s) => s.outcome).sort(),
      ['INVALID_ARGUMENT', 'INVALID_ARGUMENT', 'UNREGISTERED', 'delivered', 'delivered']);
  }],

  ['a 503 with Retry-After: firebase-admin waits and sends again', async () => {
    await ctl('POST', '/faults', { status: 503, retry_after: '1', token: 'dev-3', count: 1 });
    const { result, sends } = await recorded(() => messaging.send({ token: 'dev-3' }));
    assert.match(result, /messages\/0:/);
    assert.deepEqual(sends.map((s) => s.outcome), ['fault', 'delivered']);
    assert.equal(sends[0].reply.status, 503);
    assert.deepEqual(sends[0].reply.headers.find(([n]) => n === 'retry-after'), ['retry-after', '1']);
  }],

  ['a 429 without Retry-After: message-rate-exceeded', async () => {
    await ctl('POST', '/faults', { status: 429, token: 'dev-2', count: 1 });
    const { result, sends } = await recorded(() => messaging.sendEach([{ token: 'dev-2' }]));
    assert.equal(result.responses[0].error.code, 'messaging/message-rate-exceeded');
    assert.equal(sends[0].reply.status, 429);
    assert.equal(sends[0].reply.headers.find(([n]) => n === 'retry-after'), undefined);
  }],

  ['the connection dropped after the request was read: firebase-admin sends it again', async () => {
    await ctl('POST', '/faults', { drop: true, token: 'dev-2', count: 1 });
    const { result, sends } = await recorded(() => messaging.send({ token: 'dev-2' }));
    assert.match(result, /messages\/0:/);
    // The "unknown" case: the emulator read it once and answered the second copy.
    assert.deepEqual(sends.map((s) => [tokenOf(s), s.reply.action, s.outcome]),
      [['dev-2', 'drop', 'fault'], ['dev-2', 'reply', 'delivered']]);
  }],

  ['RST_STREAM on one of sendEach\'s streams fails that message only', async () => {
    await ctl('POST', '/faults', { reset: 2, token: 'dev-1', count: 1 });
    const { result, sends } = await recorded(() => messaging.sendEach([{ token: 'dev-1' }, { token: 'dev-2' }]));
    assert.equal(result.responses[0].success, false);
    assert.ok(result.responses[0].error);
    assert.equal(result.responses[1].success, true);
    const reset = sends.find((s) => s.reply.action === 'reset');
    assert.equal(reset.reply.error_code, 2);
    assert.equal(tokenOf(reset), 'dev-1');
  }],

  ['firebase-admin topic management: Instance ID results per token, and the device info', async () => {
    const sub = await messaging.subscribeToTopic(['dev-topics', 'nobody-here'], 'news');
    assert.equal(sub.successCount, 1);
    assert.equal(sub.failureCount, 1);
    assert.equal(sub.errors[0].index, 1);
    assert.equal(sub.errors[0].error.code, 'messaging/registration-token-not-registered');
    const { access_token: bearer } = await ctl('POST', '/access-tokens', {});
    const info = JSON.parse(curl(['-H', `Authorization: Bearer ${bearer}`,
      'https://iid.googleapis.com/iid/info/dev-topics?details=true']));
    assert.equal(info.application, 'com.example.news');
    assert.equal(info.platform, 'IOS');
    assert.ok(info.rel.topics.news.addDate);
    const unsub = await messaging.unsubscribeFromTopic('dev-topics', 'news');
    assert.equal(unsub.successCount, 1);
    const after = JSON.parse(curl(['-H', `Authorization: Bearer ${bearer}`,
      'https://iid.googleapis.com/iid/info/dev-topics?details=true']));
    assert.equal(after.rel, undefined);
  }],

  ['fcm-v1-http2 sendMulticast: the tokens FCM calls unregistered', async () => {
    const client = new FCM({ serviceAccount: key, maxConcurrentConnections: 2, maxConcurrentStreamsAllowed: 10 });
    const { result, added, sends } = await recorded(() =>
      client.sendMulticast({ data: { k: 'v' } }, ['dev-1', 'dev-2', 'gone-a', 'gone-b']));
    assert.deepEqual([...result].sort(), ['gone-a', 'gone-b']);
    assert.equal(sends.length, 4);
    for (const s of sends) assert.equal(s.protocol, 'h2');
    assert.ok(added.some((r) => r.kind === 'token' && r.outcome === 'token'), 'its own token grant');
  }],

  ['curl: a bearer the emulator did not issue is 401 UNAUTHENTICATED, an issued one is taken', async () => {
    const url = `https://fcm.googleapis.com/v1/projects/${project}/messages:send`;
    const body = JSON.stringify({ message: { token: 'dev-1' } });
    const out = curl(['--http2', '-w', '\n%{http_code} %{http_version}', '-H', 'Authorization: Bearer ya29.forged',
      '-H', 'Content-Type: application/json', '--data', body, url]);
    const [json, status] = [out.slice(0, out.lastIndexOf('\n')), out.slice(out.lastIndexOf('\n') + 1)];
    assert.equal(status, '401 2');
    const e = JSON.parse(json).error;
    assert.equal(e.status, 'UNAUTHENTICATED');
    assert.match(e.message, /^Request had invalid authentication credentials\./);
    const { access_token: bearer } = await ctl('POST', '/access-tokens', { project });
    const ok = curl(['--http1.1', '-w', '\n%{http_code}', '-H', `Authorization: Bearer ${bearer}`,
      '-H', 'Content-Type: application/json', '--data', body, url]);
    assert.ok(ok.endsWith('\n200'), ok);
  }],
];

(async () => {
  let failed = 0;
  for (const [name, run] of cases) {
    try {
      await run();
      console.log(`ok    ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL  ${name}\n      ${e && e.stack ? e.stack.split('\n').slice(0, 4).join('\n      ') : e}`);
    }
  }
  await app.delete();
  console.log(`${cases.length - failed}/${cases.length} passed`);
  process.exit(failed ? 1 : 0);
})();
