#!/usr/bin/env node
// The reference for how Application Default Credentials are found and used:
// google-auth-library, unchanged, finds the credentials for the FCM scope in
// the environment and files it is given, obtains a token and sends one FCM
// message; this program prints what it chose, as one JSON line on stdout.
//
// usage: NODE_PATH=bench/node/node_modules node adc_reference.js
//          --fcm URL --token DEVICE [--project ID] [--redirect HOST=URL]...
//          [--impersonate EMAIL]
//
// Only the wire is ours: every request the library makes goes through one
// fetch of this file, which (1) sends https over HTTP/2, since the stand-in
// speaks nothing else, (2) sends the hosts the library has built in
// (oauth2.googleapis.com: it ignores a file's token_uri) to the --redirect
// targets, keeping the path, and (3) refuses any address off loopback, so the
// library's metadata probe of 169.254.169.254 fails at once as it does off
// Google Cloud. URLs the library takes from the environment or the files
// (GCE_METADATA_HOST, service_account_impersonation_url, an external
// account's token_url and credential_source.url) reach loopback unchanged.
// Exit status: 0 sent (FCM answered 2xx), 1 the library refused or failed,
// 2 usage.
'use strict';

const http = require('node:http');
const http2 = require('node:http2');
const net = require('node:net');
const path = require('node:path');

const FCM_SCOPE = 'https://www.googleapis.com/auth/firebase.messaging';
const CLOUD_PLATFORM_SCOPE = 'https://www.googleapis.com/auth/cloud-platform';
// The stand-in answers at once; a wait this long is a fault, not a slow reply.
const REQUEST_LIMIT_MS = 20000;

function parseArgs(argv) {
  const args = {redirect: new Map()};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === '--fcm') args.fcm = value.replace(/\/+$/, '');
    else if (name === '--token') args.token = value;
    else if (name === '--project') args.project = value;
    else if (name === '--impersonate') args.impersonate = value;
    else if (name === '--redirect') {
      const eq = value.indexOf('=');
      if (eq < 1) throw new Error(`--redirect takes HOST=URL, not ${value}`);
      args.redirect.set(value.slice(0, eq).toLowerCase(), value.slice(eq + 1).replace(/\/+$/, ''));
    } else throw new Error(`unknown option ${name}`);
  }
  if (!args.fcm || !args.token) throw new Error('--fcm and --token are required');
  return args;
}

function isLoopback(host) {
  const h = host.replace(/^\[|\]$/g, '');
  if (h === 'localhost') return true;
  if (net.isIPv4(h)) return h.startsWith('127.');
  return h === '::1';
}

function headerPairs(headers) {
  const out = [];
  if (!headers) return out;
  if (typeof headers.forEach === 'function' && !Array.isArray(headers)) {
    headers.forEach((v, k) => out.push([k.toLowerCase(), String(v)]));
  } else {
    for (const [k, v] of Object.entries(headers)) out.push([k.toLowerCase(), String(v)]);
  }
  return out;
}

async function bodyBytes(body) {
  if (body === undefined || body === null) return Buffer.alloc(0);
  if (typeof body === 'string') return Buffer.from(body);
  if (body instanceof URLSearchParams) return Buffer.from(body.toString());
  if (Buffer.isBuffer(body) || body instanceof Uint8Array) return Buffer.from(body);
  if (typeof body.getReader === 'function' || typeof body[Symbol.asyncIterator] === 'function') {
    const chunks = [];
    for await (const c of body) chunks.push(Buffer.from(c));
    return Buffer.concat(chunks);
  }
  return Buffer.from(String(body));
}

const requests = [];

function withLimit(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${REQUEST_LIMIT_MS} ms: ${what}`)), REQUEST_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function h2Request(url, method, headers, body) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(url.origin);
    session.on('error', reject);
    const h = {':method': method, ':path': url.pathname + url.search};
    for (const [k, v] of headers) if (k !== 'host' && k !== 'connection' && k !== 'content-length') h[k] = v;
    const stream = session.request(h);
    const chunks = [];
    let status = 0;
    let replyHeaders = {};
    stream.on('response', hs => {
      status = hs[':status'];
      replyHeaders = hs;
    });
    stream.on('data', c => chunks.push(c));
    stream.on('end', () => {
      session.close();
      resolve({status, headers: replyHeaders, body: Buffer.concat(chunks)});
    });
    stream.on('error', e => {
      session.destroy();
      reject(e);
    });
    stream.end(body);
  });
}

function h1Request(url, method, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {method, headers: Object.fromEntries(headers)}, res => {
      const chunks = [];
      res.on('data', c => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The fetch every gaxios of the library uses (see the head of this file).
function makeFetch(redirect) {
  return async (input, init = {}) => {
    let url = new URL(typeof input === 'string' ? input : input.url ?? String(input));
    const asked = url.href;
    const target = redirect.get(url.hostname.toLowerCase());
    if (target) url = new URL(target + url.pathname + url.search);
    const method = (init.method || 'GET').toUpperCase();
    const headers = headerPairs(init.headers);
    // As fetch does: a form body names its type when the caller did not.
    if (init.body instanceof URLSearchParams && !headers.some(([k]) => k === 'content-type'))
      headers.push(['content-type', 'application/x-www-form-urlencoded;charset=UTF-8']);
    const body = await bodyBytes(init.body);
    const entry = {method, url: asked};
    if (url.href !== asked) entry.sent_to = url.href;
    requests.push(entry);
    if (!isLoopback(url.hostname)) {
      entry.refused = true;
      const e = new Error(`connect ECONNREFUSED ${url.host} (off loopback, refused by the test)`);
      e.code = 'ECONNREFUSED';
      throw e;
    }
    const send = url.protocol === 'https:' ? h2Request : h1Request;
    const r = await withLimit(send(url, method, headers, body), `${method} ${url.href}`);
    entry.status = r.status;
    const outHeaders = new Headers();
    for (const [k, v] of Object.entries(r.headers)) {
      if (!k.startsWith(':')) outHeaders.set(k, Array.isArray(v) ? v.join(', ') : String(v));
    }
    return new Response(r.status === 204 || r.status === 304 ? null : r.body, {status: r.status, headers: outHeaders});
  };
}

// Every gaxios copy the library and its metadata module load.
function installFetch(fetchImpl) {
  const roots = (process.env.NODE_PATH || '').split(path.delimiter).filter(Boolean);
  const names = ['google-auth-library/node_modules/gaxios', 'gcp-metadata/node_modules/gaxios', 'gaxios'];
  let patched = 0;
  for (const root of roots) {
    for (const name of names) {
      let mod;
      try {
        mod = require(path.join(root, name));
      } catch {
        continue;
      }
      const proto = mod.Gaxios.prototype;
      if (proto.__referenceFetch) continue;
      const adapter = proto._defaultAdapter;
      proto._defaultAdapter = function (config) {
        return adapter.call(this, {...config, fetchImplementation: fetchImpl});
      };
      proto.__referenceFetch = true;
      patched++;
    }
  }
  if (patched === 0) throw new Error('no gaxios found under NODE_PATH');
}

// The library's class names, as the source types of the credential files.
function sourceOf(client) {
  const name = client.constructor.name;
  const table = {
    JWT: 'service_account',
    UserRefreshClient: 'authorized_user',
    Impersonated: 'impersonated_service_account',
    IdentityPoolClient: 'external_account',
    AwsClient: 'external_account',
    PluggableAuthClient: 'external_account',
    Compute: 'metadata',
  };
  return table[name] || name;
}

// Where the library looked first that answered (its order: the variable's
// file, gcloud's file, the metadata server).
function foundIn(source) {
  if (source === 'metadata') return 'metadata';
  if (process.env.GOOGLE_APPLICATION_CREDENTIALS) return 'GOOGLE_APPLICATION_CREDENTIALS';
  return 'gcloud';
}

function kindOf(message) {
  if (/Could not load the default credentials/.test(message)) return 'no_credentials';
  // A file that reads as JSON but lacks what its type needs (the library
  // takes an unknown type for a service account and misses its members).
  if (/does not contain a|must have a|Cannot extract|not have the .* type|No valid credential_source/i.test(message))
    return 'unusable_file';
  if (/Unexpected token|Unexpected end|not valid JSON|in JSON at position/.test(message)) return 'broken_file';
  if (/invalid_grant|unauthorized|401|403|PERMISSION_DENIED|UNAUTHENTICATED/i.test(message)) return 'refused';
  return 'failed';
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`adc_reference: ${e.message}\n`);
    return 2;
  }
  installFetch(makeFetch(args.redirect));
  const {GoogleAuth, Impersonated} = require('google-auth-library');
  const out = {};
  try {
    // Impersonating, the found credentials call IAM Credentials, which asks
    // for a cloud-platform token (as gcloud's --impersonate-service-account).
    const auth = new GoogleAuth({scopes: [args.impersonate ? CLOUD_PLATFORM_SCOPE : FCM_SCOPE]});
    let client = await auth.getClient();
    out.source = sourceOf(client);
    out.found = foundIn(out.source);
    if (args.impersonate) {
      // As gcloud's --impersonate-service-account: the found credentials
      // ask IAM Credentials for the account's token.
      client = new Impersonated({sourceClient: client, targetPrincipal: args.impersonate, targetScopes: [FCM_SCOPE]});
      out.impersonated = args.impersonate;
    }
    if (client.quotaProjectId) out.quota_project = client.quotaProjectId;
    out.project = args.project || (await auth.getProjectId().catch(() => null));
    if (!out.project) throw new Error('no project: none given and the library found none');
    const url = `${args.fcm}/v1/projects/${encodeURIComponent(out.project)}/messages:send`;
    const reply = await client.request({
      url,
      method: 'POST',
      data: {message: {token: args.token, data: {from_reference: 'google-auth-library'}}},
      validateStatus: () => true,
    });
    out.status = reply.status;
    out.reply = reply.data;
  } catch (e) {
    out.error = kindOf(String(e && e.message));
    out.message = String(e && e.message).slice(0, 500);
  }
  out.requests = requests;
  process.stdout.write(JSON.stringify(out) + '\n');
  return out.status >= 200 && out.status < 300 ? 0 : 1;
}

main().then(
  rc => process.exit(rc),
  e => {
    process.stderr.write(`adc_reference: ${e && e.stack}\n`);
    process.exit(1);
  });
