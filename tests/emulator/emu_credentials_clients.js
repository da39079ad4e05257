// Cases for emu_fcm_clients_test.sh: Node's google-auth-library finding
// credentials without key files (the metadata server, gcloud's user
// credentials, impersonation, workload identity federation) against the
// emulator, each checked on the client's own view and on the emulator's
// records: which endpoint it called, with which grant, and which bearer
// FCM then got.
'use strict';
const assert = require('node:assert/strict');
const { runCases } = require('./emu_cases.js');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { GoogleAuth } = require('google-auth-library');

const control = process.env.EMU_CONTROL;
const recordsFile = process.env.EMU_RECORDS;
const metadataHost = process.env.EMU_METADATA.replace(/^http:\/\//, '');
const adc = JSON.parse(fs.readFileSync(process.env.EMU_ADC_FILE, 'utf8'));
const target = process.env.EMU_TARGET;
const audience = process.env.EMU_AUDIENCE;
const subjectFile = process.env.EMU_SUBJECT_FILE;
const project = 'emulated-project';
const cloudScope = 'https://www.googleapis.com/auth/cloud-platform';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'emu-credentials-'));

function records() {
  return fs.readFileSync(recordsFile, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
}
function writeJson(name, value) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, JSON.stringify(value), { mode: 0o600 });
  return file;
}

// The environment of one lookup: nothing of the machine's own (no gcloud
// folder, no project), then Env on top.
function lookupEnv(env) {
  for (const k of ['GOOGLE_APPLICATION_CREDENTIALS', 'GCE_METADATA_HOST', 'GCE_METADATA_IP', 'GOOGLE_CLOUD_PROJECT',
    'GCLOUD_PROJECT', 'METADATA_SERVER_DETECTION']) delete process.env[k];
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  process.env.HOME = home;
  process.env.CLOUDSDK_CONFIG = path.join(home, 'gcloud');
  Object.assign(process.env, env);
}

// One FCM send through the client the lookup found; the records it left.
async function sendThrough(env) {
  lookupEnv(env);
  const before = records().length;
  const auth = new GoogleAuth({ scopes: [cloudScope] });
  const client = await auth.getClient();
  let result;
  try {
    const res = await client.request({
      url: `https://fcm.googleapis.com/v1/projects/${project}/messages:send`,
      method: 'POST',
      data: { message: { token: 'dev-1', data: { k: 'v' } } },
    });
    result = { status: res.status, data: res.data };
  } catch (e) {
    if (!e.response) throw e;
    result = { status: e.response.status, data: e.response.data };
  }
  const added = records().slice(before);
  return { auth, client, result, added, sends: added.filter((r) => r.kind === 'send') };
}

// curl's status line, headers and body of one request.
function curl(args) {
  const out = execFileSync('curl', ['-sS', '-i', '--max-time', '20', '--cacert', process.env.EMU_CA, ...args],
    { encoding: 'utf8' });
  const [head, ...rest] = out.split('\r\n\r\n');
  const [status, ...lines] = head.split('\r\n');
  const headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(),
    l.slice(l.indexOf(':') + 1).trim()]));
  return { status: Number(status.split(' ')[1]), headers, body: rest.join('\r\n\r\n') };
}

const cases = [
  ['curl: the metadata port answers with its flavour and refuses a request without it', async () => {
    const url = `http://${metadataHost}/computeMetadata/v1/project/project-id`;
    const refused = curl([url]);
    assert.equal(refused.status, 403);
    assert.equal(refused.headers['metadata-flavor'], 'Google');
    assert.match(refused.body, /Missing Metadata-Flavor:Google header\./);
    const proxied = curl(['-H', 'Metadata-Flavor: Google', '-H', 'X-Forwarded-For: 10.0.0.1', url]);
    assert.equal(proxied.status, 403);
    const ok = curl(['-H', 'Metadata-Flavor: Google', url]);
    assert.equal(ok.status, 200);
    assert.equal(ok.headers['metadata-flavor'], 'Google');
    assert.equal(ok.body, project);
    const token = curl(['-H', 'Metadata-Flavor: Google',
      `http://${metadataHost}/computeMetadata/v1/instance/service-accounts/default/token`]);
    assert.equal(token.status, 200);
    const t = JSON.parse(token.body);
    assert.deepEqual(Object.keys(t).sort(), ['access_token', 'expires_in', 'token_type']);
    // And it is a bearer for the IAM and STS endpoints' checks, by their Google names.
    const denied = curl(['-H', `Authorization: Bearer ${t.access_token}`, '-H', 'Content-Type: application/json',
      '--data', JSON.stringify({ scope: [cloudScope] }),
      `https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/${target}:generateAccessToken`]);
    assert.equal(denied.status, 403);
    assert.equal(JSON.parse(denied.body).error.status, 'PERMISSION_DENIED');
    const sts = curl(['--data-urlencode', 'grant_type=urn:ietf:params:oauth:grant-type:token-exchange',
      '--data-urlencode', `audience=${audience}`, '--data-urlencode', `scope=${cloudScope}`,
      '--data-urlencode', 'requested_token_type=urn:ietf:params:oauth:token-type:access_token',
      '--data-urlencode', 'subject_token_type=urn:ietf:params:oauth:token-type:jwt',
      '--data-urlencode', `subject_token=${fs.readFileSync(subjectFile, 'utf8').trim()}`,
      'https://sts.googleapis.com/v1/token']);
    assert.equal(sts.status, 200, sts.body);
    assert.equal(JSON.parse(sts.body).issued_token_type, 'urn:ietf:params:oauth:token-type:access_token');
  }],

  ['the metadata server through GCE_METADATA_HOST, its header, its token and its project', async () => {
    const { auth, result, added, sends } = await sendThrough({ GCE_METADATA_HOST: metadataHost });
    assert.equal(result.status, 200, JSON.stringify(result.data));
    const md = added.filter((r) => r.kind === 'metadata');
    const token = md.find((r) => r.path.startsWith('/computeMetadata/v1/instance/service-accounts/default/token'));
    assert.ok(token, `a metadata token request: ${JSON.stringify(md.map((r) => r.path))}`);
    assert.deepEqual(token.headers.find(([n]) => n === 'metadata-flavor'), ['metadata-flavor', 'Google']);
    assert.equal(token.outcome, 'token');
    assert.ok(md.every((r) => r.outcome !== 'FORBIDDEN'), 'every metadata request carried the header');
    assert.equal(sends.length, 1);
    assert.deepEqual(sends[0].bearer,
      { grant: 'metadata', principal: 'serviceAccount:123456789012-compute@developer.gserviceaccount.com' });
    assert.equal(await auth.getProjectId(), project);
    const email = (await auth.getCredentials()).client_email;
    assert.equal(email, '123456789012-compute@developer.gserviceaccount.com');
  }],

  ['gcloud user credentials: the refresh grant, and x-goog-user-project from quota_project_id', async () => {
    const file = writeJson('adc.json', adc);
    const { result, added, sends } = await sendThrough({ GOOGLE_APPLICATION_CREDENTIALS: file });
    assert.equal(result.status, 200, JSON.stringify(result.data));
    const grant = added.find((r) => r.kind === 'token');
    assert.equal(grant.authority, 'oauth2.googleapis.com');
    assert.match(grant.body, /grant_type=refresh_token/);
    assert.match(grant.body, /refresh_token=\*\*\*/);
    assert.equal(sends[0].bearer.grant, 'refresh_token');
    assert.equal(sends[0].quota_project, adc.quota_project_id);
    assert.ok(!fs.readFileSync(recordsFile, 'utf8').includes(adc.refresh_token));
  }],

  ['gcloud user credentials without a quota project: FCM refuses, "requires a quota project"', async () => {
    const { quota_project_id: _, ...noQuota } = adc;
    const file = writeJson('adc-no-quota.json', noQuota);
    const { result, sends } = await sendThrough({ GOOGLE_CLOUD_PROJECT: project, GOOGLE_APPLICATION_CREDENTIALS: file });
    assert.equal(result.status, 403);
    assert.equal(result.data.error.status, 'PERMISSION_DENIED');
    assert.match(result.data.error.message, /requires a quota project/);
    assert.equal(sends[0].quota_project, undefined);
    assert.equal(sends[0].bearer.grant, 'refresh_token');
  }],

  ['impersonated_service_account: generateAccessToken with the user\'s bearer, FCM gets the account\'s', async () => {
    const file = writeJson('impersonated.json', {
      type: 'impersonated_service_account',
      service_account_impersonation_url:
        `https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/${target}:generateAccessToken`,
      source_credentials: adc,
      delegates: [],
    });
    const { result, added, sends } = await sendThrough({ GOOGLE_APPLICATION_CREDENTIALS: file });
    assert.equal(result.status, 200, JSON.stringify(result.data));
    const iam = added.find((r) => r.kind === 'iam');
    assert.equal(iam.authority, 'iamcredentials.googleapis.com');
    assert.equal(iam.outcome, 'token');
    assert.equal(iam.bearer.grant, 'refresh_token');
    assert.deepEqual(JSON.parse(iam.body).scope, [cloudScope]);
    assert.deepEqual(sends[0].bearer, { grant: 'impersonation', principal: `serviceAccount:${target}` });
  }],

  ['impersonation the rules do not allow: 403 with IAM\'s words, nothing sent', async () => {
    const other = target.replace(/^[^@]*/, 'not-allowed');
    const file = writeJson('not-allowed.json', {
      type: 'impersonated_service_account',
      service_account_impersonation_url:
        `https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/${other}:generateAccessToken`,
      source_credentials: adc,
    });
    const { result, added, sends } = await sendThrough({ GOOGLE_APPLICATION_CREDENTIALS: file });
    assert.equal(result.status, 403);
    assert.match(JSON.stringify(result.data), /Permission 'iam\.serviceAccounts\.getAccessToken' denied/);
    assert.ok(added.some((r) => r.kind === 'iam' && r.outcome === 'PERMISSION_DENIED'));
    assert.equal(sends.length, 0);
  }],

  ['external_account from a file: the STS exchange, then FCM with the federated token', async () => {
    const file = writeJson('external.json', {
      type: 'external_account',
      audience,
      subject_token_type: 'urn:ietf:params:oauth:token-type:jwt',
      token_url: 'https://sts.googleapis.com/v1/token',
      credential_source: { file: subjectFile },
    });
    const { result, added, sends } = await sendThrough({ GOOGLE_CLOUD_PROJECT: project, GOOGLE_APPLICATION_CREDENTIALS: file });
    assert.equal(result.status, 200, JSON.stringify(result.data));
    const sts = added.find((r) => r.kind === 'sts');
    assert.equal(sts.authority, 'sts.googleapis.com');
    assert.equal(sts.outcome, 'token');
    assert.match(sts.body, /subject_token=\*\*\*/);
    assert.ok(!fs.readFileSync(recordsFile, 'utf8').includes(fs.readFileSync(subjectFile, 'utf8').trim()));
    assert.equal(sends[0].bearer.grant, 'token-exchange');
    assert.match(sends[0].bearer.principal, /^principal:\/\/iam\.googleapis\.com\/projects\/123\/.*\/subject\//);
  }],

  ['external_account with impersonation: STS, then generateAccessToken with the federated bearer', async () => {
    const file = writeJson('external-impersonated.json', {
      type: 'external_account',
      audience,
      subject_token_type: 'urn:ietf:params:oauth:token-type:jwt',
      token_url: 'https://sts.googleapis.com/v1/token',
      service_account_impersonation_url:
        `https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/${target}:generateAccessToken`,
      credential_source: { file: subjectFile },
    });
    const { result, added, sends } = await sendThrough({ GOOGLE_CLOUD_PROJECT: project, GOOGLE_APPLICATION_CREDENTIALS: file });
    assert.equal(result.status, 200, JSON.stringify(result.data));
    assert.deepEqual(added.filter((r) => ['sts', 'iam', 'send'].includes(r.kind)).map((r) => r.kind), ['sts', 'iam', 'send']);
    assert.equal(added.find((r) => r.kind === 'iam').bearer.grant, 'token-exchange');
    assert.deepEqual(sends[0].bearer, { grant: 'impersonation', principal: `serviceAccount:${target}` });
  }],
];

runCases(cases, async () => fs.rmSync(dir, { recursive: true, force: true }));
