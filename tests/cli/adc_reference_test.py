#!/usr/bin/python3
"""pellucast-send against google-auth-library for Application Default Credentials.

For the same environment and files, both are run with no credential option
against the stand-in (tests/peers/google_emulator.py); the stand-in's records
of each run must agree: the same requests to the token, IAM, STS and metadata
endpoints (path, method, grant), and an FCM send that carries the bearer its
own grant issued, with the same x-goog-user-project. A case both must refuse
compares the kind of refusal and that neither asked anything.

The whole test runs in network and mount namespaces of its own (unshare -rn):
nothing leaves loopback, whatever either client tries.

usage: adc_reference_test.py SEND_BINARY PEERS_DIR NODE_MODULES
Exit 77 (skipped) when node, the library or the namespaces are not there.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

SKIP = 77
LIMIT = 60  # seconds for one client run; the stand-in answers at once
FCM_SCOPE = "https://www.googleapis.com/auth/firebase.messaging"
EMAIL = "sender@proj-file.iam.gserviceaccount.com"
TARGET = "target@proj-file.iam.gserviceaccount.com"


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=LIMIT, **kw)


def make_certs(d):
    def ossl(*a):
        subprocess.run(["openssl", *a], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=d)

    ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ca.key")
    ossl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "srv.key")
    ossl("req", "-new", "-key", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    ossl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
         "-days", "2", "-extfile", "ext")
    ossl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "sa.key")
    ossl("pkey", "-in", "sa.key", "-pubout", "-out", "sa.pub")


class Emulator:
    def __init__(self, peers, d):
        self.records = os.path.join(d, "records.jsonl")
        self.out = open(os.path.join(d, "emu.out"), "w+")
        self.err = open(os.path.join(d, "emu.err"), "w+")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(peers, "google_emulator.py"), "--cert", os.path.join(d, "srv.pem"),
             "--key", os.path.join(d, "srv.key"), "--record", self.records,
             "--service-account-pubkey", os.path.join(d, "sa.pub"), "--service-account-email", EMAIL,
             "--service-account-kid", "kid-1", "--also-accept-scope", "https://www.googleapis.com/auth/cloud-platform",
             "--metadata"],
            stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.out.seek(0)
            line = self.out.readline()
            if line.startswith("READY"):
                ports = line.split()[1:]
                self.base = "https://127.0.0.1:" + ports[0]
                # --metadata puts its plain-HTTP port last.
                self.metadata = "127.0.0.1:" + ports[-1] if len(ports) > 1 else None
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.err.seek(0)
        raise RuntimeError("the stand-in did not get ready: " + self.err.read())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)

    def size(self):
        return os.path.getsize(self.records) if os.path.exists(self.records) else 0

    def since(self, offset):
        with open(self.records) as f:
            f.seek(offset)
            return [json.loads(l) for l in f if l.strip()]


def sa_file(d, **extra):
    with open(os.path.join(d, "sa.key")) as f:
        key = f.read()
    j = {"type": "service_account", "project_id": "proj-file", "private_key_id": "kid-1", "private_key": key,
         "client_email": EMAIL, "client_id": "1", "token_uri": "TOKEN_URI"}
    j.update(extra)
    return j


def user_file(**extra):
    j = {"type": "authorized_user", "client_id": "client-1.apps.example", "client_secret": "secret-1",
         "refresh_token": "refresh-1"}
    j.update(extra)
    return j


# One case: files (name -> JSON or text, "@gcloud" puts it in gcloud's
# folder), env (values may name files with {dir}), what both must do.
# expect: "send" (both send; node's source and found, our --verbose words)
# or a refusal kind both must show.
def cases(d):
    return [
        {"name": "service account file named by GOOGLE_APPLICATION_CREDENTIALS",
         "files": {"sa.json": sa_file(d)}, "env": {"GOOGLE_APPLICATION_CREDENTIALS": "{dir}/sa.json"},
         "node": ("service_account", "GOOGLE_APPLICATION_CREDENTIALS"), "ours": r"service account.*GOOGLE_APPLICATION_CREDENTIALS"},
        {"name": "the variable's file comes before gcloud's",
         "files": {"sa.json": sa_file(d), "@gcloud": user_file()},
         "env": {"GOOGLE_APPLICATION_CREDENTIALS": "{dir}/sa.json", "CLOUDSDK_CONFIG": "{dir}/gcloud"},
         "node": ("service_account", "GOOGLE_APPLICATION_CREDENTIALS"), "ours": r"service account.*GOOGLE_APPLICATION_CREDENTIALS"},
        {"name": "authorized user from gcloud's file in CLOUDSDK_CONFIG",
         "files": {"@gcloud": user_file(quota_project_id="proj-quota")}, "env": {"CLOUDSDK_CONFIG": "{dir}/gcloud"},
         "project": "proj-file", "quota": "proj-quota",
         "node": ("authorized_user", "gcloud"), "ours": r"authorized user.*gcloud", "needs": "refresh_token"},
        {"name": "authorized user from ~/.config/gcloud",
         "files": {"@home": user_file(quota_project_id="proj-quota")}, "env": {},
         "project": "proj-file", "quota": "proj-quota",
         "node": ("authorized_user", "gcloud"), "ours": r"authorized user.*gcloud", "needs": "refresh_token"},
        {"name": "impersonated service account file",
         "files": {"imp.json": {"type": "impersonated_service_account",
                                "service_account_impersonation_url":
                                    "{base}/v1/projects/-/serviceAccounts/" + TARGET + ":generateAccessToken",
                                "source_credentials": user_file()}},
         "env": {"GOOGLE_APPLICATION_CREDENTIALS": "{dir}/imp.json"}, "project": "proj-file",
         "node": ("impersonated_service_account", "GOOGLE_APPLICATION_CREDENTIALS"),
         "ours": r"impersonat", "needs": "generateAccessToken"},
        {"name": "--impersonate-service-account from a service account",
         "files": {"sa.json": sa_file(d)}, "env": {"GOOGLE_APPLICATION_CREDENTIALS": "{dir}/sa.json"},
         "impersonate": TARGET,
         "node": ("service_account", "GOOGLE_APPLICATION_CREDENTIALS"), "ours": r"impersonat",
         "needs": "generateAccessToken"},
        {"name": "external account with a file subject token",
         "files": {"subject.txt": "subject-token-1",
                   "ext.json": {"type": "external_account",
                                "audience": "//iam.googleapis.com/projects/1/locations/global/"
                                            "workloadIdentityPools/pool/providers/prov",
                                "subject_token_type": "urn:ietf:params:oauth:token-type:jwt",
                                "token_url": "{base}/v1/token",
                                "credential_source": {"file": "{dir}/subject.txt"}}},
         # Without GOOGLE_CLOUD_PROJECT the library asks Cloud Resource
         # Manager for the audience's project; the lookup of ours does not.
         "env": {"GOOGLE_APPLICATION_CREDENTIALS": "{dir}/ext.json", "GOOGLE_CLOUD_PROJECT": "proj-file"},
         "node": ("external_account", "GOOGLE_APPLICATION_CREDENTIALS"), "ours": r"external account",
         "needs": "sts"},
        {"name": "metadata server at GCE_METADATA_HOST",
         # No project given: both take the metadata server's.
         "files": {}, "env": {"GCE_METADATA_HOST": "{metadata}"},
         "node": ("metadata", "metadata"), "ours": r"metadata", "needs": "metadata"},
        {"name": "a broken file", "files": {"broken.json": "{\"type\": \"service_account\", "},
         "env": {"GOOGLE_APPLICATION_CREDENTIALS": "{dir}/broken.json"}, "refuse": "broken_file"},
        {"name": "a type neither takes", "files": {"odd.json": {"type": "odd_account", "client_id": "x"}},
         "env": {"GOOGLE_APPLICATION_CREDENTIALS": "{dir}/odd.json"}, "refuse": "unusable_file"},
    ]


def fill(value, subst):
    if isinstance(value, str):
        for k, v in subst.items():
            value = value.replace("{" + k + "}", v)
        return value
    if isinstance(value, dict):
        return {k: fill(v, subst) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, subst) for v in value]
    return value


def write_case(case, cd, subst):
    for name, content in case["files"].items():
        if name == "@gcloud":
            path = os.path.join(cd, "gcloud", "application_default_credentials.json")
        elif name == "@home":
            path = os.path.join(cd, "home", ".config", "gcloud", "application_default_credentials.json")
        else:
            path = os.path.join(cd, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(fill(content, subst)))


def asked(records):
    """What a run asked of the stand-in besides FCM: path, method, grant."""
    out = []
    for r in records:
        if r.get("event") != "request" or r.get("kind") == "send":
            continue
        # The library's probe for Google Cloud; the lookup of ours asks for
        # the token straight away, bounded as the probe is.
        if r.get("kind") == "metadata" and r.get("path", "").rstrip("/") == "/computeMetadata/v1/instance":
            continue
        grant = r.get("grant_type")
        if grant is None and r.get("body_b64"):
            body = base64.b64decode(r["body_b64"]).decode("utf-8", "replace")
            try:
                grant = json.loads(body).get("grant_type") if body.lstrip().startswith("{") else \
                    dict(urllib.parse.parse_qsl(body)).get("grant_type")
            except (ValueError, AttributeError):
                grant = None
        # Decoded: one client writes the account's "@" as %40, the other not.
        out.append((r["method"], urllib.parse.unquote(urllib.parse.urlsplit(r["path"]).path), grant))
    return out


def send_of(records):
    sends = [r for r in records if r.get("event") == "request" and r.get("kind") == "send"]
    if len(sends) != 1:
        return None
    s = sends[0]
    headers = {k.lower(): v for k, v in s["headers"]}
    return {"status": s.get("status"), "auth": s.get("auth"), "project": s.get("project"),
            "bearer": headers.get("authorization", "").split(" ", 1)[-1],
            "quota": headers.get("x-goog-user-project")}


def issued(records):
    return [r.get("access_token") for r in records if r.get("event") == "request" and r.get("access_token")]


def our_refusal(err):
    if re.search(r"not (valid )?JSON|JSON.*(parse|read)|syntax", err, re.I):
        return "broken_file"
    if re.search(r"type|not taken|unknown", err, re.I):
        return "unusable_file"
    return "failed"


def capabilities(emu, ca):
    """Which endpoints the stand-in answers: a case that needs one it lacks is
    skipped, and said so."""
    def status(path, body, ctype="application/x-www-form-urlencoded"):
        r = subprocess.run(["curl", "-s", "--http2", "--cacert", ca, "-o", "/dev/null", "-w", "%{http_code}",
                            "-H", "content-type: " + ctype, "--data-binary", body, emu.base + path],
                           stdout=subprocess.PIPE, text=True, timeout=LIMIT)
        return r.stdout.strip()

    out = []
    r = subprocess.run(["curl", "-s", "--http2", "--cacert", ca, "--data-binary",
                        "grant_type=refresh_token&refresh_token=x&client_id=x&client_secret=x", emu.base + "/token"],
                       stdout=subprocess.PIPE, text=True, timeout=LIMIT)
    if "unsupported_grant_type" not in r.stdout:
        out.append("refresh_token")
    if status("/v1/projects/-/serviceAccounts/" + TARGET + ":generateAccessToken", "{}", "application/json") != "404":
        out.append("generateAccessToken")
    if status("/v1/token", "grant_type=x") != "404":
        out.append("sts")
    if emu.metadata:
        out.append("metadata")
    return out


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    send, peers, modules = map(os.path.abspath, sys.argv[1:])
    if not os.environ.get("ADC_REFERENCE_NS"):
        if not shutil.which("node"):
            print("skipped: no node")
            return SKIP
        if not os.path.isdir(os.path.join(modules, "google-auth-library")):
            print(f"skipped: no google-auth-library in {modules} (scripts/install-node-peers.sh installs it)")
            return SKIP
        if subprocess.run(["unshare", "-r", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            print("skipped: cannot make a network namespace (unshare -rn)")
            return SKIP
        env = dict(os.environ, ADC_REFERENCE_NS="1")
        return subprocess.run(["unshare", "-r", "-n", sys.executable, *sys.argv], env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    d = tempfile.mkdtemp(prefix="adc-reference-")
    make_certs(d)
    emu = Emulator(peers, d)
    failures = []
    try:
        has = capabilities(emu, os.path.join(d, "ca.pem"))
        for case in cases(d):
            if case.get("needs") and case["needs"] not in has:
                print(f"SKIP {case['name']}: the stand-in has no {case['needs']} endpoint")
                continue
            failures += run_case(case, d, emu, send, peers, modules)
            print(("FAIL " if failures and failures[-1].startswith(case["name"]) else "ok   ") + case["name"])
    finally:
        emu.stop()
    for f in failures:
        print("FAIL " + f)
    if not failures:
        shutil.rmtree(d, ignore_errors=True)
    return 1 if failures else 0


def run_case(case, d, emu, send, peers, modules):
    name = case["name"]
    cd = os.path.join(d, re.sub(r"\W+", "-", name))
    os.makedirs(os.path.join(cd, "home"))
    subst = {"dir": cd, "base": emu.base, "metadata": emu.metadata or "127.0.0.1:9"}
    write_case(case, cd, subst)
    env = {"PATH": os.environ["PATH"], "HOME": os.path.join(cd, "home")}
    env.update(fill(case["env"], subst))
    project = case.get("project")

    node_cmd = ["node", os.path.join(peers, "adc_reference.js"), "--fcm", emu.base, "--token", "dev-1",
                "--redirect", "oauth2.googleapis.com=" + emu.base, "--redirect",
                "iamcredentials.googleapis.com=" + emu.base, "--redirect", "sts.googleapis.com=" + emu.base]
    if project:
        node_cmd += ["--project", project]
    if case.get("impersonate"):
        node_cmd += ["--impersonate", case["impersonate"]]
    start = emu.size()
    n = run(node_cmd, env=dict(env, NODE_PATH=modules, NODE_EXTRA_CA_CERTS=os.path.join(d, "ca.pem")), cwd=cd)
    node_records = emu.since(start)
    try:
        node = json.loads(n.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return [f"{name}: the reference printed no result: {n.stderr.strip()[-400:]}"]

    ours_cmd = [send, "--token", "dev-1", "--title", "reference", "--fcm-url", emu.base, "--token-url",
                emu.base + "/token", "--oauth-token-url", emu.base + "/token", "--iam-credentials-url", emu.base,
                "--sts-url", emu.base + "/v1/token", "--ca-file",
                os.path.join(d, "ca.pem"), "--verbose"]
    if project:
        ours_cmd += ["--project", project]
    if case.get("impersonate"):
        ours_cmd += ["--impersonate-service-account", case["impersonate"]]
    start = emu.size()
    o = run(ours_cmd, env=env, cwd=cd)
    our_records = emu.since(start)

    if "refuse" in case:
        return refused_alike(name, case["refuse"], node, node_records, o, our_records)
    return sent_alike(name, case, node, node_records, o, our_records)


def refused_alike(name, kind, node, node_records, o, our_records):
    bad = []
    if node.get("error") != kind:
        bad.append(f"{name}: the reference did not refuse as {kind}: {node}")
    if o.returncode != 2:
        bad.append(f"{name}: pellucast-send exited {o.returncode}, not 2: {o.stderr.strip()[-400:]}")
    elif our_refusal(o.stderr) != kind:
        bad.append(f"{name}: pellucast-send's refusal is not {kind}: {o.stderr.strip()[-400:]}")
    for who, recs in (("the reference", node_records), ("pellucast-send", our_records)):
        if [r for r in recs if r.get("event") == "request"]:
            bad.append(f"{name}: {who} asked the stand-in something: {asked(recs)}")
    return bad


def sent_alike(name, case, node, node_records, o, our_records):
    bad = []
    if node.get("status") != 200:
        return [f"{name}: the reference did not send: {json.dumps(node)[:600]}"]
    if (node.get("source"), node.get("found")) != case["node"]:
        bad.append(f"{name}: the reference chose {node.get('source')} from {node.get('found')}, "
                   f"the case expects {case['node']}")
    if o.returncode != 0:
        return bad + [f"{name}: pellucast-send exited {o.returncode}: {o.stderr.strip()[-600:]}"]
    if not re.search(case["ours"], o.stderr, re.I):
        bad.append(f"{name}: pellucast-send's --verbose does not say /{case['ours']}/: {o.stderr.strip()[-400:]}")
    if asked(node_records) != asked(our_records):
        bad.append(f"{name}: asked differently:\n  reference      {asked(node_records)}\n"
                   f"  pellucast-send {asked(our_records)}")
    ns, os_ = send_of(node_records), send_of(our_records)
    if not ns or not os_:
        return bad + [f"{name}: not one send each: reference {ns}, pellucast-send {os_}"]
    for who, s, recs in (("reference", ns, node_records), ("pellucast-send", os_, our_records)):
        tokens = issued(recs)
        if s["status"] != 200 or s["auth"] != "access_token":
            bad.append(f"{name}: the {who}'s send was {s['status']} with {s['auth']}")
        elif tokens and s["bearer"] != tokens[-1]:
            bad.append(f"{name}: the {who}'s bearer is not the token its last grant issued")
    if (ns["quota"], os_["quota"]) != (case.get("quota"),) * 2:
        bad.append(f"{name}: x-goog-user-project: reference {ns['quota']!r}, pellucast-send {os_['quota']!r}, "
                   f"the file names {case.get('quota')!r}")
    if ns["project"] != os_["project"]:
        bad.append(f"{name}: sent for project {ns['project']!r} (reference), {os_['project']!r} (pellucast-send)")
    return bad


if __name__ == "__main__":
    sys.exit(main())
