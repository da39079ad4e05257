// Cases for emu_fcm_clients_test.sh: firebase-admin, fcm-v1-http2 and curl
// against the emulator, each checked on the client's own view and on the
// emulator's records.
'use strict';
const assert = require('node:assert/strict');
const { runCases } = require('./emu_cases.js');
const fs = require('node:fs');
const { execFileSync, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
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

  ['the project quota: the send over it is 429 QUOTA_EXCEEDED with Retry-After', async () => {
    await ctl('POST', '/rates', { quota: 2 });
    let step;
    try {
      step = await recorded(() => messaging.sendEach([{ token: 'dev-1' }, { token: 'dev-2' }, { token: 'dev-3' }]));
    } finally {
      await ctl('POST', '/rates', { quota: 600000 });
    }
    const { result, sends } = step;
    assert.equal(result.successCount, 2);
    const refused = result.responses.filter((r) => !r.success);
    assert.equal(refused.length, 1);
    assert.equal(refused[0].error.code, 'messaging/message-rate-exceeded');
    const over = sends.filter((s) => s.reply.status === 429);
    assert.equal(over.length, 1);
    assert.equal(over[0].outcome, 'QUOTA_EXCEEDED');
    const retry = Number(over[0].reply.headers.find(([n]) => n === 'retry-after')[1]);
    assert.ok(retry >= 1 && retry <= 60, `Retry-After ${retry}`);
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
    // The Instance ID batch calls, as older senders make them.
    const add = JSON.parse(curl(['-H', `Authorization: Bearer ${bearer}`, '-H', 'access_token_auth: true',
      '-H', 'Content-Type: application/json', '--data',
      JSON.stringify({ to: '/topics/sport', registration_tokens: ['dev-topics', 'unknown-1'] }),
      'https://iid.googleapis.com/iid/v1:batchAdd']));
    assert.deepEqual(add, { results: [{}, { error: 'NOT_FOUND' }] });
    assert.deepEqual(Object.keys(JSON.parse(curl(['-H', `Authorization: Bearer ${bearer}`,
      'https://iid.googleapis.com/iid/info/dev-topics?details=true'])).rel.topics).sort(), ['news', 'sport']);
    const unsub = await messaging.unsubscribeFromTopic('dev-topics', 'news');
    assert.equal(unsub.successCount, 1);
    const after = JSON.parse(curl(['-H', `Authorization: Bearer ${bearer}`,
      'https://iid.googleapis.com/iid/info/dev-topics?details=true']));
    assert.deepEqual(Object.keys(after.rel.topics), ['sport']);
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

  ['headless Chromium signs in; curl exchanges the code with PKCE and refreshes it', async () => {
    const client = JSON.parse(fs.readFileSync(process.env.EMU_CLIENT_FILE, 'utf8')).installed;
    // The loopback listener a desktop app runs for the redirect.
    const got = [];
    const server = http.createServer((req, res) => {
      got.push(new URL(req.url, 'http://127.0.0.1'));
      res.end('<html><body>signed in</body></html>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const redirect = `http://127.0.0.1:${server.address().port}/cb`;
    const verifier = crypto.randomBytes(32).toString('base64url');
    const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
    const auth = new URL(client.auth_uri);
    for (const [k, v] of Object.entries({ client_id: client.client_id, redirect_uri: redirect, response_type: 'code',
      scope: 'https://www.googleapis.com/auth/firebase.messaging', state: 's-1', code_challenge: challenge,
      code_challenge_method: 'S256' })) auth.searchParams.set(k, v);
    // Without auto-approval the page is a form with an Approve button.
    assert.match(curl([auth.href]), /<button[^>]*value="approve"[^>]*>Approve<\/button>/);
    await ctl('POST', '/signin', { auto_approve: true });
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'emu-chromium-'));
    try {
      await new Promise((resolve, reject) => execFile('/usr/bin/chromium', ['--headless', '--disable-gpu',
        '--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-component-update',
        '--ignore-certificate-errors', `--user-data-dir=${profile}`, '--dump-dom', auth.href],
      { timeout: 60000 }, (e, out) => (e ? reject(e) : resolve(out))));
    } finally {
      await ctl('POST', '/signin', { auto_approve: false });
      fs.rmSync(profile, { recursive: true, force: true });
      server.close();
    }
    const cb = got.find((u) => u.pathname === '/cb');
    assert.ok(cb, `the browser reached the redirect (got ${got.map((u) => u.href)})`);
    assert.equal(cb.searchParams.get('state'), 's-1');
    const code = cb.searchParams.get('code');
    const form = (o) => Object.entries(o).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
    const token = (o) => JSON.parse(curl(['--data', form(o), 'https://oauth2.googleapis.com/token']));
    const wrong = token({ grant_type: 'authorization_code', code, code_verifier: verifier + 'x',
      redirect_uri: redirect, client_id: client.client_id, client_secret: client.client_secret });
    assert.equal(wrong.error, 'invalid_grant');
    assert.equal(wrong.error_description, 'Invalid code verifier.');
    // The code is spent; a new sign-in gives another.
    await ctl('POST', '/signin', { auto_approve: true });
    const loc = curl(['-o', '/dev/null', '-w', '%{redirect_url}', auth.href]);
    await ctl('POST', '/signin', { auto_approve: false });
    const code2 = new URL(loc).searchParams.get('code');
    const t = token({ grant_type: 'authorization_code', code: code2, code_verifier: verifier,
      redirect_uri: redirect, client_id: client.client_id, client_secret: client.client_secret });
    assert.equal(t.token_type, 'Bearer');
    assert.ok(t.refresh_token);
    const r = token({ grant_type: 'refresh_token', refresh_token: t.refresh_token, client_id: client.client_id,
      client_secret: client.client_secret });
    assert.ok(r.access_token && r.access_token !== t.access_token);
    const sent = JSON.parse(curl(['-H', `Authorization: Bearer ${r.access_token}`, '-H',
      'Content-Type: application/json', '--data', JSON.stringify({ message: { token: 'dev-1' } }),
      `https://fcm.googleapis.com/v1/projects/${project}/messages:send`]));
    assert.match(sent.name, /messages\/0:/);
    // No code, verifier, secret or token in the records.
    const text = fs.readFileSync(recordsFile, 'utf8');
    for (const secret of [code, code2, verifier, client.client_secret, t.refresh_token, r.access_token])
      assert.ok(!text.includes(secret), 'a secret reached the records');
  }],

  ['curl: a trickled reply arrives whole, a Date header set off by an hour', async () => {
    const { access_token: bearer } = await ctl('POST', '/access-tokens', { project });
    const url = `https://fcm.googleapis.com/v1/projects/${project}/messages:send`;
    const send = () => curl(['--http2', '-i', '-H', `Authorization: Bearer ${bearer}`, '-H',
      'Content-Type: application/json', '--data', JSON.stringify({ message: { token: 'dev-3' } }), url]);
    await ctl('POST', '/faults', { trickle: 7, interval_ms: 5, token: 'dev-3', count: 1 });
    const { result: trickled, sends } = await recorded(async () => send());
    assert.match(trickled, /^HTTP\/2 200/);
    assert.match(trickled, /"name": "projects\/[^"]+\/messages\/0:/);
    assert.equal(sends[0].reply.action, 'trickle');
    await ctl('POST', '/faults', { date_offset: -3600, token: 'dev-3', count: 1 });
    const skewed = send();
    const date = Date.parse(/^date: (.*)$/mi.exec(skewed)[1]);
    const off = (date - Date.now()) / 1000;
    assert.ok(off < -3500 && off > -3700, `Date is ${off} s off`);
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

runCases(cases, () => app.delete());
