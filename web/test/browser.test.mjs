// The page-side library and the demo page in a real Chromium against the real service and
// the software SKF token (four signing certificates); signed data is checked with the openssl
// command line. A second copy of the pages is served as a public site, to meet Chrome's Local
// Network Access and a page that is not a secure context.
//
// node web/test/browser.test.mjs --service BIN --setup BIN --softskf LIB --softskf-admin BIN
//                                [--chromium /usr/bin/chromium] [--openssl openssl]
//                                [--softhsm-module LIB --softhsm-util BIN --pkcs11-tool BIN --p11-shim LIB]
//                                [--firefox /usr/bin/firefox-esr]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { PDFDocument, StandardFonts } from 'pdf-lib';
import { DEFAULT_REQUEST_KEY, DEFAULT_REQUEST_MASK } from '../sealgate.js';

const { values: opt } = parseArgs({
  options: {
    service: { type: 'string' },
    setup: { type: 'string' },
    softskf: { type: 'string' },
    'softskf-admin': { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    openssl: { type: 'string', default: 'openssl' },
    // A SoftHSM2 token behind a module that logs in by itself, as maker modules do.
    'softhsm-module': { type: 'string' },
    'softhsm-util': { type: 'string' },
    'pkcs11-tool': { type: 'string' },
    'p11-shim': { type: 'string' },
    // PDF signatures checked by poppler's pdfsig against an NSS store made with certutil.
    pdfsig: { type: 'string' },
    certutil: { type: 'string' },
    // Debian's Firefox, started on a page that reports what it saw (no driver needed).
    firefox: { type: 'string' },
    // Where the demo page's "Sign a PDF" is photographed once it signed (for the README).
    screenshot: { type: 'string' },
  },
});
for (const name of ['service', 'setup', 'softskf', 'softskf-admin']) {
  if (!opt[name]) throw new Error(`--${name} is required`);
}
const WITH_PKCS11 = ['softhsm-module', 'softhsm-util', 'pkcs11-tool', 'p11-shim'].every((name) => opt[name]);
const WITH_PDFSIG = Boolean(opt.pdfsig && opt.certutil);
const P11_PIN = '246810';
const P11_SIGNERS = ['P11 Signer A', 'P11 Signer B', 'P11 Signer C'];

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// Text beyond ASCII, to see that the library sends UTF-8.
const MESSAGE = 'Pay 100 € to Zoë — 签名测试';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealgate-browser-'));
const P11_CA = path.join(tmp, 'p11-ca.pem');
let service = null;   // the service's process (leader of its own process group)
let serviceLog = '';
let servicePort = 0;
let webServer = null;
let webPort = 0;
let publicServer = null;   // the same pages, seen by the browser as a site on the internet
let publicPort = 0;
let context = null;
let page = null;

let serviceStopped = false;

// Kills the whole process group: the service forks its IPv6 listener into it.
function stopService() {
  if (!service || serviceStopped) return;
  serviceStopped = true;
  try { process.kill(-service.pid, 'SIGKILL'); } catch { /* already gone */ }
}
process.on('exit', stopService);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { stopService(); process.exit(1); });
}

function portFree(port, host) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host, exclusive: true }, () => s.close(() => resolve(true)));
  });
}

// A port that is free on both loopback addresses.
async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 30000);
    if (await portFree(port, '127.0.0.1') && await portFree(port, '::1')) return port;
  }
  throw new Error('no free port');
}

// Starts the service on a fresh free port; resolves once both listeners are up.
async function startService(configPath) {
  const settings = JSON.parse(fs.readFileSync(configPath, 'utf8'));
  servicePort = await freePort();
  settings.listen.first_port = servicePort;
  settings.listen.port_count = 1;
  settings.listen.pause_ms = 0;
  // No consent or PIN dialog in the test; the demo token's empty PIN is presented.
  settings.access.ask = false;
  settings.pin = { program: '', present_empty: true };
  // The build tree's token libraries are not in a folder only root can change: list them.
  settings.tokens.libraries = [opt.softskf, ...(WITH_PKCS11 ? [opt['p11-shim']] : [])];
  fs.writeFileSync(configPath, JSON.stringify(settings, null, 2), { mode: 0o600 });

  const logPath = path.join(tmp, 'service.log');
  const log = fs.openSync(logPath, 'w');
  serviceStopped = false;
  service = spawn(opt.service, ['--config', configPath], {
    detached: true,   // own process group: the IPv6 child goes with it
    stdio: ['ignore', log, log],
    env: { ...process.env, SOFTSKF_DIR: path.join(tmp, 'token'), SOFTHSM2_CONF: path.join(tmp, 'softhsm2.conf'),
           P11SHIM_PIN: P11_PIN },
  });
  fs.closeSync(log);
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    serviceLog = fs.readFileSync(logPath, 'utf8');
    if (serviceLog.includes(`listening on 127.0.0.1 port ${servicePort}`) &&
        serviceLog.includes(`listening on ::1 port ${servicePort}`)) return true;
    if (service.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  stopService();
  return false;
}

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8' };

// The PDF library's browser build, which the demo page's import map names.
const PDF_LIB_DIST = path.join(WEB_ROOT, 'node_modules', 'pdf-lib', 'dist') + path.sep;
// Documents the test makes, fetched by the page (GET /documents/NAME); the page hands back
// what it signed by PUT to the same place.
const DOCUMENTS = path.join(tmp, 'documents');

function putDocument(req, res, name) {
  const out = fs.createWriteStream(path.join(DOCUMENTS, name));
  req.pipe(out);
  out.on('finish', () => res.writeHead(204).end());
}

// Serves web/ read-only (of node_modules, only the PDF library's browser build), and the
// test's documents. Resolves to the server once it listens.
function serveWeb() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      const document = /^\/documents\/([\w.-]+)$/.exec(urlPath)?.[1];
      if (document && req.method === 'PUT') return putDocument(req, res, document);
      const file = document ? path.join(DOCUMENTS, document) : path.join(WEB_ROOT, path.normalize(urlPath));
      if (!(file.startsWith(WEB_ROOT + path.sep) || document) ||
          (file.includes(`${path.sep}node_modules${path.sep}`) && !file.startsWith(PDF_LIB_DIST)) ||
          !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream' });
      fs.createReadStream(file).pipe(res);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// A SoftHSM2 token with three RSA keys, each with its certificate from one test authority
// (which the PDF reader's certificate store trusts).
function makePkcs11Token() {
  const dir = path.join(tmp, 'softhsm');
  fs.mkdirSync(path.join(dir, 'tokens'), { recursive: true });
  fs.writeFileSync(path.join(tmp, 'softhsm2.conf'),
                   `directories.tokendir = ${dir}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n`);
  const env = { ...process.env, SOFTHSM2_CONF: path.join(tmp, 'softhsm2.conf') };
  const run = (bin, args) => execFileSync(bin, args, { env, cwd: dir, stdio: 'pipe' });
  run(opt['softhsm-util'], ['--init-token', '--free', '--label', 'web', '--so-pin', '12345678', '--pin', P11_PIN]);
  fs.writeFileSync(path.join(dir, 'signer.ext'), 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n');
  run(opt.openssl, ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-subj', '/CN=P11 Test CA',
                    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
                    '-days', '30', '-out', P11_CA]);
  P11_SIGNERS.forEach((cn, i) => {
    const id = `0${i + 1}`;
    run(opt.openssl, ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `k${id}.pem`, '-subj', `/CN=${cn}`, '-out', `r${id}.csr`]);
    run(opt.openssl, ['x509', '-req', '-in', `r${id}.csr`, '-CA', P11_CA, '-CAkey', 'ca.key', '-CAcreateserial', '-days', '30',
                      '-extfile', 'signer.ext', '-outform', 'DER', '-out', `c${id}.der`]);
    run(opt['softhsm-util'], ['--import', `k${id}.pem`, '--token', 'web', '--label', `k${id}`, '--id', id, '--pin', P11_PIN]);
    run(opt['pkcs11-tool'], ['--module', opt['softhsm-module'], '--token-label', 'web', '--login', '--pin', P11_PIN,
                             '--write-object', `c${id}.der`, '--type', 'cert', '--id', id, '--label', `c${id}`]);
  });
}

function openssl(args, input) {
  return execFileSync(opt.openssl, args, { input, stdio: ['pipe', 'pipe', 'pipe'] });
}

// The openssl command line checks an attached PKCS #7 and hands back its content.
function opensslContentOf(signedBase64) {
  const file = path.join(tmp, `signed-${Date.now()}-${Math.random()}.der`);
  fs.writeFileSync(file, Buffer.from(signedBase64, 'base64'));
  return openssl(['cms', '-verify', '-inform', 'DER', '-binary', '-noverify', '-in', file]).toString('utf8');
}

// The openssl command line checks detached signed data over `content`.
function opensslVerifiesDetached(signedBase64, content) {
  const file = path.join(tmp, `detached-${Date.now()}-${Math.random()}.der`);
  fs.writeFileSync(file, Buffer.from(signedBase64, 'base64'));
  fs.writeFileSync(`${file}.content`, content);
  try {
    openssl(['cms', '-verify', '-inform', 'DER', '-binary', '-noverify', '-in', file, '-content', `${file}.content`]);
    return true;
  } catch {
    return false;
  }
}

function pem(certBase64) {
  return `-----BEGIN CERTIFICATE-----\n${certBase64.match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`;
}

function derInteger(bytes) {
  let i = 0;
  while (i < bytes.length - 1 && bytes[i] === 0) i++;
  let v = bytes.subarray(i);
  if (v[0] & 0x80) v = Buffer.concat([Buffer.from([0]), v]);
  return Buffer.concat([Buffer.from([0x02, v.length]), v]);
}

// The openssl command line checks a bare SM2 signature (r || s, 64 bytes) over `message`
// with the public key of `certBase64` and the default signer ID.
function opensslVerifiesSm2(certBase64, signatureBase64, message) {
  const raw = Buffer.from(signatureBase64, 'base64');
  assert.equal(raw.length, 64, 'a bare SM2 signature is r and s of 32 bytes each');
  const body = Buffer.concat([derInteger(raw.subarray(0, 32)), derInteger(raw.subarray(32))]);
  const name = path.join(tmp, `sm2-${Date.now()}-${Math.random()}`);
  fs.writeFileSync(`${name}.sig`, Buffer.concat([Buffer.from([0x30, body.length]), body]));
  fs.writeFileSync(`${name}.msg`, message);
  fs.writeFileSync(`${name}.pub`, openssl(['x509', '-pubkey', '-noout'], pem(certBase64)));
  try {
    openssl(['pkeyutl', '-verify', '-pubin', '-inkey', `${name}.pub`, '-rawin', '-digest', 'sm3',
             '-pkeyopt', 'distid:1234567812345678', '-in', `${name}.msg`, '-sigfile', `${name}.sig`]);
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  const configPath = path.join(tmp, 'sealgate.json');
  execFileSync(opt.setup, ['init', '--config', configPath], { stdio: 'pipe' });
  execFileSync(opt['softskf-admin'], ['--dir', path.join(tmp, 'token'), 'demo'], { stdio: 'pipe' });
  // A fourth signing certificate: the SKF numbering differs from the list's from the second on.
  execFileSync(opt['softskf-admin'], ['--dir', path.join(tmp, 'token'), 'script', '-'], {
    stdio: 'pipe',
    input: 'add-container softskf0/SEALGATE/RSA-EXTRA\ngen-key softskf0/SEALGATE/RSA-EXTRA rsa1024\n' +
           'issue-cert softskf0/SEALGATE/RSA-EXTRA --cn "Fourth Signer"\n',
  });
  if (WITH_PKCS11) makePkcs11Token();
  fs.mkdirSync(DOCUMENTS);
  let started = false;
  for (let attempt = 0; attempt < 3 && !started; attempt++) started = await startService(configPath);
  assert.ok(started, `the service did not start:\n${serviceLog}`);
  webServer = await serveWeb();
  webPort = webServer.address().port;
  publicServer = await serveWeb();
  publicPort = publicServer.address().port;

  // The browser trusts the service's authority as a person's would: through
  // `sealgate-setup trust` into the NSS database of its (temporary) home.
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  execFileSync(opt.setup, ['trust', '--config', configPath], { stdio: 'pipe', env: { ...process.env, HOME: home } });
  const profile = fs.mkdtempSync(path.join(tmp, 'profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: opt.chromium,
    headless: true,
    env: { ...process.env, HOME: home },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           // Pages from this port count as an internet site; insecure.test is that site over
           // plain http, which is not a secure context.
           `--ip-address-space-overrides=127.0.0.1:${publicPort}=public`,
           '--host-resolver-rules=MAP insecure.test 127.0.0.1'],
  });
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(`http://127.0.0.1:${webPort}/demo/index.html?port=${servicePort}`);
});

after(async () => {
  await context?.close();
  for (const server of [webServer, publicServer]) await new Promise((r) => (server ? server.close(r) : r()));
  if (service) {
    const running = service.exitCode === null && service.signalCode === null;
    const exited = running ? new Promise((r) => service.once('exit', r)) : null;
    stopService();
    await exited;
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('the settings that init writes carry the request key and mask the library ships with', () => {
  const settings = JSON.parse(fs.readFileSync(path.join(tmp, 'sealgate.json'), 'utf8'));
  assert.equal(settings.request.key, DEFAULT_REQUEST_KEY);
  assert.equal(settings.request.mask, DEFAULT_REQUEST_MASK);
});

test('AES-ECB built from WebCrypto matches the openssl library block for block', async () => {
  const { createCipheriv, randomBytes } = await import('node:crypto');
  for (const blocks of [1, 2, 5]) {
    const key = randomBytes(32);
    const plain = randomBytes(16 * blocks);
    const cipher = createCipheriv('aes-256-ecb', key, null).setAutoPadding(false);
    const expected = Buffer.concat([cipher.update(plain), cipher.final()]);
    const got = await page.evaluate(async ({ key, plain, expected }) => {
      const { aesEcbEncrypt, aesEcbDecrypt, toBase64, fromBase64 } = await import('/sealgate.js');
      return {
        enc: toBase64(await aesEcbEncrypt(fromBase64(key), fromBase64(plain))),
        dec: toBase64(await aesEcbDecrypt(fromBase64(key), fromBase64(expected))),
      };
    }, { key: key.toString('base64'), plain: plain.toString('base64'), expected: expected.toString('base64') });
    assert.equal(got.enc, expected.toString('base64'), `encryption of ${blocks} block(s)`);
    assert.equal(got.dec, plain.toString('base64'), `decryption of ${blocks} block(s)`);
  }
});

// The page's usual sequence through the library, by POST and by encrypted GET.
for (const useGet of [false, true]) {
  test(`the usual sequence by ${useGet ? 'encrypted GET' : 'POST'}`, async () => {
    const r = await page.evaluate(async ({ port, lib, useGet, message }) => {
      const { Sealgate, Flags } = await import('/sealgate.js');
      const sg = new Sealgate({ port, useGet });
      const out = { version: await sg.version() };
      out.provider = await sg.getProvider(lib, 3);
      const pid = out.provider.pid;
      out.list = await sg.getCertList(pid);
      const [rsa, sm2] = out.list.certlist;
      out.rsaSelect = await sg.selectCert(pid, rsa);
      out.rsaSign = await sg.sign(pid, message, Flags.SHA1 | Flags.ATTACHED);
      out.rsaVerify = await sg.verify(pid, out.rsaSign.signed, Flags.SHA1 | Flags.ATTACHED);
      out.sm2Select = await sg.selectCert(pid, sm2);
      out.sm2Info = await sg.getCertInfo(pid);
      out.sm2Sign = await sg.sign(pid, message, Flags.SM3 | Flags.BARE);
      out.sm2Verify = await sg.verify(pid, out.sm2Sign.signed, Flags.SM3 | Flags.BARE, message);
      out.sm2Forged = await sg.verify(pid, out.sm2Sign.signed, Flags.SM3 | Flags.BARE, `${message}!`)
        .then((reply) => ({ reply }), (e) => ({ name: e.name, code: e.code, codeName: e.codeName, replyCode: e.reply?.code }));
      out.again = await sg.getProvider(lib, 3);
      // Dates do not survive the trip out of the page; their text does.
      out.list.certlist = out.list.certlist.map((e) => ({ ...e, notBefore: e.notBefore.toISOString(), notAfter: e.notAfter.toISOString() }));
      return out;
    }, { port: servicePort, lib: opt.softskf, useGet, message: MESSAGE });
    const shown = JSON.stringify(r, null, 1);

    assert.equal(r.version.code, 0, shown);
    assert.deepEqual(r.provider, { code: 0, pcode: 0, pid: 0 });
    assert.equal(r.again.code, 6, 'ALREADY_LOADED resolves');
    assert.equal(r.list.code, 0, shown);
    assert.equal(r.list.certnumber, 4, shown);
    // The entries carry what their certificates say, read in the page.
    assert.deepEqual(r.list.certlist.map((e) => [e.index, e.commonName, e.keyAlgorithm, e.keyBits]), [
      [0, 'softskf demo RSA signer', 'RSA', 2048], [1, 'softskf demo SM2 signer', 'SM2', 256],
      [2, 'softskf demo SM2 dual', 'SM2', 256], [3, 'Fourth Signer', 'RSA', 1024]], shown);
    for (const e of r.list.certlist) {
      assert.equal(e.name, e.commonName);
      assert.equal(e.subject, `CN=${e.commonName},O=sealgate softskf,C=CN`);
      assert.ok(Date.parse(e.notBefore) < Date.now() && Date.now() < Date.parse(e.notAfter), shown);
    }
    assert.equal(r.rsaSelect.code, 0, shown);
    assert.equal(r.rsaSign.code, 0, shown);
    assert.equal(r.rsaVerify.verify, 1, shown);
    assert.equal(opensslContentOf(r.rsaSign.signed), MESSAGE);

    assert.equal(r.sm2Select.code, 0, shown);
    assert.equal(r.sm2Info.certinfo.pub, r.list.certlist[1].pub, 'the second entry is the one selected');
    assert.equal(r.sm2Sign.code, 0, shown);
    assert.equal(r.sm2Verify.verify, 1, shown);
    assert.deepEqual(r.sm2Forged, { name: 'SealgateError', code: 3, codeName: 'NOT_VERIFIED', replyCode: 3 });
    assert.ok(opensslVerifiesSm2(r.sm2Info.certinfo.pub, r.sm2Sign.signed, MESSAGE), 'openssl verifies the SM2 signature');
    assert.ok(!opensslVerifiesSm2(r.sm2Info.certinfo.pub, r.sm2Sign.signed, `${MESSAGE}!`), 'and refuses it for other data');
  });
}

test('package.json carries the version the service answers', async () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(WEB_ROOT, 'package.json'), 'utf8'));
  const reply = await page.evaluate(async ({ port }) => {
    const { Sealgate } = await import('/sealgate.js');
    return new Sealgate({ port }).version();
  }, { port: servicePort });
  // npm's form of the service's A.B.C.D is A.B.C-D.
  assert.equal(pkg.version.replace(/-(\d+)$/, '.$1'), reply.data.split(' ')[0], JSON.stringify(reply));
});

test('a wrong request key gets no reply, and the library says so', async () => {
  const r = await page.evaluate(async ({ port }) => {
    const { Sealgate } = await import('/sealgate.js');
    const sg = new Sealgate({ port, useGet: true, requestKey: 'x'.repeat(32) });
    try {
      return { reply: await sg.version() };
    } catch (e) {
      return { name: e.name, code: e.code, message: e.message };
    }
  }, { port: servicePort });
  assert.equal(r.name, 'SealgateError', JSON.stringify(r));
  assert.equal(r.code, 'NO_REPLY', JSON.stringify(r));
  assert.match(r.message, /no reply/);
});

test('Sealgate.find skips a port where nothing listens', async () => {
  const idle = await freePort();
  const port = await page.evaluate(async ({ ports }) => {
    const { Sealgate } = await import('/sealgate.js');
    return (await Sealgate.find({ ports })).port;
  }, { ports: [idle, servicePort] });
  assert.equal(port, servicePort);
});

// The signer certificate that openssl finds in attached PKCS #7, as Base64 of its DER.
function opensslSignerOf(signedBase64) {
  const name = path.join(tmp, `signer-${Date.now()}-${Math.random()}`);
  fs.writeFileSync(`${name}.der`, Buffer.from(signedBase64, 'base64'));
  openssl(['cms', '-verify', '-inform', 'DER', '-binary', '-noverify', '-in', `${name}.der`,
           '-signer', `${name}.pem`, '-out', '/dev/null']);
  return openssl(['x509', '-in', `${name}.pem`, '-outform', 'DER']).toString('base64');
}

// The library under Node: fetch trusts the service's authority through NODE_EXTRA_CA_CERTS
// (read when Node starts, hence a process of its own), POSTs with lower-case header names,
// and signs; without the authority, find tells a TLS failure from nothing listening.
test('from Node, the library finds the service, loads a token and signs by POST', async () => {
  const idle = await freePort();
  const library = JSON.stringify(pathToFileURL(path.join(WEB_ROOT, 'sealgate.js')).href);
  const road = `import { Sealgate, Flags, digestOf } from ${library};
    const sg = await Sealgate.find({ ports: [${idle}, ${servicePort}] });
    const { pid } = await sg.getProvider(${JSON.stringify(opt.softskf)}, 3);
    const { certlist } = await sg.getCertList(pid);
    await sg.selectCert(pid, certlist.find((e) => e.keyAlgorithm === 'RSA'));
    const { signed } = await sg.sign(pid, ${JSON.stringify(MESSAGE)}, Flags.SHA1 | Flags.ATTACHED);
    // The same text signed by its digest: only the digest travels.
    const digest = await digestOf(${JSON.stringify(MESSAGE)}, 'sha1');
    const { signed: byDigest } = await sg.signDigest(pid, digest, { alg: 'sha1' });
    process.stdout.write(JSON.stringify({ port: sg.port, signed, byDigest }));`;
  const node = (script, env) => execFileSync(process.execPath, ['--input-type=module', '-e', script],
                                             { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const ca = path.join(tmp, 'sealgate-ca.pem');
  assert.ok(fs.existsSync(ca), 'init writes the authority beside the settings');
  const { port, signed, byDigest } = JSON.parse(node(road, { NODE_EXTRA_CA_CERTS: ca }).toString('utf8'));
  assert.equal(port, servicePort);
  assert.equal(opensslContentOf(signed), MESSAGE);
  assert.ok(opensslVerifiesDetached(byDigest, MESSAGE), 'openssl verifies the signature made by digest');
  assert.ok(!opensslVerifiesDetached(byDigest, `${MESSAGE}!`), 'and refuses it for another document');

  const untrusted = `import { Sealgate } from ${library};
    try { await Sealgate.find({ ports: [${idle}, ${servicePort}] }); } catch (e) {
      process.stdout.write(JSON.stringify({ code: e.code, port: e.port, message: e.message })); }`;
  const failure = JSON.parse(node(untrusted, { NODE_EXTRA_CA_CERTS: '' }).toString('utf8'));
  assert.equal(failure.code, 'TLS_FAILED', JSON.stringify(failure));
  assert.equal(failure.port, servicePort);
  assert.match(failure.message, new RegExp(`${idle}: nothing listens; ${servicePort}: TLS failed`));
});

test('the demo page signs with the certificate picked, whichever of four it is', async () => {
  // The list as a page sees it (its own session), before the demo lists the token.
  const listed = await page.evaluate(async ({ port, lib }) => {
    const { Sealgate } = await import('/sealgate.js');
    const sg = new Sealgate({ port });
    const { pid } = await sg.getProvider(lib, 3);
    return (await sg.getCertList(pid)).certlist.map(({ pub, keyAlgorithm, commonName }) => ({ pub, keyAlgorithm, commonName }));
  }, { port: servicePort, lib: opt.softskf });
  assert.equal(listed.length, 4);

  await page.goto(`http://127.0.0.1:${webPort}/demo/index.html?port=${servicePort}&get=1`);
  await page.click('#versionBtn');
  await page.waitForFunction(() => /^version 2\.0\.0\.1/.test(document.getElementById('versionOut').textContent));
  await page.fill('#libPath', opt.softskf);
  await page.click('#loadBtn');
  await page.waitForFunction(() => /provider id \d+/.test(document.getElementById('loadOut').textContent));
  await page.click('#listBtn');
  await page.waitForFunction(() => document.getElementById('certs').options.length === 4);
  const shownEntries = await page.$$eval('#certs option', (options) => options.map((o) => o.textContent));
  assert.match(shownEntries[3], /^Fourth Signer \| RSA 1024 \| valid \d{4}-\d\d-\d\d to \d{4}-\d\d-\d\d$/);

  // Backwards, so that every pick changes the selection; SM2 as a bare signature, RSA as
  // attached signed data, each checked against the picked certificate with openssl.
  await page.fill('#text', MESSAGE);
  for (const index of [3, 2, 1, 0]) {
    const want = listed[index];
    await page.selectOption('#certs', String(index));
    assert.equal(await page.inputValue('#digest'), want.keyAlgorithm === 'SM2' ? '5' : '0', 'the digest follows the key');
    await page.selectOption('#form', want.keyAlgorithm === 'SM2' ? '32' : '0');
    await page.evaluate(() => { document.getElementById('signOut').textContent = ''; });
    await page.click('#signBtn');
    await page.waitForFunction(() => document.getElementById('signOut').textContent.length > 0 ||
                                     document.getElementById('verifyOut').classList.contains('error'));
    const signed = await page.textContent('#signOut');
    assert.ok(signed, `${want.commonName}: ${await page.textContent('#verifyOut')}`);
    assert.match(await page.textContent('#signedWith'), new RegExp(`CN=${want.commonName},`));
    if (want.keyAlgorithm === 'SM2') {
      assert.ok(opensslVerifiesSm2(want.pub, signed, MESSAGE), `${want.commonName} signed`);
      const other = listed.find((e, i) => i !== index && e.keyAlgorithm === 'SM2');
      assert.ok(!opensslVerifiesSm2(other.pub, signed, MESSAGE), `not ${other.commonName}`);
    } else {
      assert.equal(opensslSignerOf(signed), want.pub, `${want.commonName} signed`);
      assert.equal(opensslContentOf(signed), MESSAGE);
    }
    await page.click('#verifyBtn');
    await page.waitForFunction(() => /valid/.test(document.getElementById('verifyOut').textContent));
    assert.equal(await page.textContent('#verifyOut'), 'the signature is valid', want.commonName);
  }
});

test('the three causes a page can tell apart are said in plain words', async () => {
  const idle = await freePort();
  const attempt = (target, port, useGet = false) => target.evaluate(async ({ port, useGet }) => {
    const { Sealgate } = await import('/sealgate.js');
    try {
      return { reply: await new Sealgate({ port, useGet }).version() };
    } catch (e) {
      return { name: e.name, code: e.code, message: e.message };
    }
  }, { port, useGet });

  // Nothing listens: not running, or its certificate authority not trusted.
  const gone = await attempt(page, idle);
  assert.equal(gone.code, 'UNREACHABLE', JSON.stringify(gone));
  assert.match(gone.message, /cannot be reached at https:\/\/127\.0\.0\.1:\d+\/\. Check that it is running and that its certificate authority \(sealgate-ca\.pem\) is trusted/);

  // A site on the internet that the person blocked from this computer, then allowed.
  const site = await context.newPage();
  const origin = `http://127.0.0.1:${publicPort}`;
  const cdp = await context.newCDPSession(site);
  const permit = async (setting) => {
    for (const name of ['local-network-access', 'loopback-network']) {
      await cdp.send('Browser.setPermission', { permission: { name }, setting, origin });
    }
  };
  await permit('denied');
  await site.goto(`${origin}/demo/index.html`);
  const blocked = await attempt(site, servicePort);
  assert.equal(blocked.code, 'LOCAL_NETWORK_DENIED', JSON.stringify(blocked));
  assert.match(blocked.message, /blocks this site from connecting to programs on this computer/);
  await permit('granted');
  assert.equal((await attempt(site, servicePort)).reply?.code, 0, 'allowed, the same page reaches the service');

  // The same site over plain http under a name: no secure context, no WebCrypto.
  await site.goto(`http://insecure.test:${publicPort}/demo/index.html`);
  for (const useGet of [false, true]) {
    const insecure = await attempt(site, servicePort, useGet);
    assert.equal(insecure.code, 'NOT_SECURE_CONTEXT', JSON.stringify(insecure));
    assert.match(insecure.message, /not a secure context.*Open the page over https/);
  }
  await site.close();
});

test('on a PKCS#11 token too, the entry picked is the one that signs', { skip: !WITH_PKCS11 && 'no SoftHSM2' }, async () => {
  const r = await page.evaluate(async ({ port, lib }) => {
    const { Sealgate, Flags } = await import('/sealgate.js');
    const sg = new Sealgate({ port });
    const { pid } = await sg.getProvider(lib, 4);
    const { certlist } = await sg.getCertList(pid);
    const out = [];
    for (const entry of certlist.slice().reverse()) {
      await sg.selectCert(pid, entry);
      const { signed } = await sg.sign(pid, 'pkcs11', Flags.SHA1 | Flags.ATTACHED);
      out.push({ commonName: entry.commonName, pub: entry.pub, providerType: entry.providerType, signed });
    }
    return out;
  }, { port: servicePort, lib: opt['p11-shim'] });
  assert.deepEqual(r.map((e) => [e.commonName, e.providerType]).sort(), P11_SIGNERS.map((cn) => [cn, 4]));
  for (const e of r) assert.equal(opensslSignerOf(e.signed), e.pub, e.commonName);
});

// PDF signatures made in the page (sealgate-web/pdf): prepared and hashed in the page, signed
// by one signDigest request, checked by a reader nobody here wrote.

// A one-page PDF of about `size` bytes: a line of text and incompressible filler, as a scanned
// page's image would be. With object streams pdf-lib ends it with a cross-reference stream.
async function makePdf(name, size, { objectStreams = false } = {}) {
  const doc = await PDFDocument.create();
  const page = doc.addPage([595, 842]);
  page.drawText(`A contract of ${size} bytes`, { x: 50, y: 780, size: 14, font: await doc.embedFont(StandardFonts.Helvetica) });
  const bare = (await doc.save({ useObjectStreams: objectStreams })).length;
  if (size > bare + 100) {
    const { randomBytes } = await import('node:crypto');
    doc.context.register(doc.context.stream(randomBytes(size - bare - 100)));
  }
  fs.writeFileSync(path.join(DOCUMENTS, name), await doc.save({ useObjectStreams: objectStreams }));
}

// Signs the document `name` in the page with the certificate of `commonName`; the signed copy
// is put back as signed-NAME. Resolves with the size in bytes (headers and body) of each
// request the service got while the page signed, and the milliseconds signPdf took.
async function signPdfInPage({ lib, providerType, commonName, name, alg = 'sha256' }) {
  await page.evaluate(async ({ port, lib, providerType, commonName }) => {
    const { Sealgate } = await import('/sealgate.js');
    const sg = new Sealgate({ port });
    const { pid } = await sg.getProvider(lib, providerType);
    const { certlist } = await sg.getCertList(pid);
    await sg.selectCert(pid, certlist.find((e) => e.commonName === commonName));
    window.pdfSigner = { sg, pid };
  }, { port: servicePort, lib, providerType, commonName });
  const requests = [];
  let ms = 0;
  const record = (request) => {
    if (request.url().startsWith(`https://127.0.0.1:${servicePort}`)) requests.push(request);
  };
  page.on('request', record);
  try {
    ms = await page.evaluate(async ({ name, alg }) => {
      const { signPdf } = await import('/pdf.js');
      const pdf = new Uint8Array(await (await fetch(`/documents/${name}`)).arrayBuffer());
      const { sg, pid } = window.pdfSigner;
      const start = performance.now();
      const signed = await signPdf(sg, pid, pdf, { alg, reason: 'Approved', location: 'Beijing', contact: 'signer@example.com' });
      const took = performance.now() - start;
      const put = await fetch(`/documents/signed-${name}`, { method: 'PUT', body: signed });
      if (!put.ok) throw new Error(`the signed PDF was not taken: ${put.status}`);
      return took;
    }, { name, alg });
  } finally {
    page.off('request', record);
  }
  return {
    ms,
    requests: await Promise.all(requests.map(async (r) => {
      const { requestHeadersSize, requestBodySize } = await r.sizes();
      return requestHeadersSize + requestBodySize;
    })),
  };
}

// poppler's pdfsig, trusting the authorities of the software token's RSA certificates and of
// the SoftHSM2 certificates through an NSS store of its own.
let pdfReaderStore = null;
function pdfsig(file) {
  if (!pdfReaderStore) {
    pdfReaderStore = `sql:${path.join(tmp, 'nss')}`;
    fs.mkdirSync(path.join(tmp, 'nss'));
    execFileSync(opt.certutil, ['-N', '-d', pdfReaderStore, '--empty-password'], { stdio: 'pipe' });
    const authorities = { 'softskf RSA': execFileSync(opt['softskf-admin'], ['--dir', path.join(tmp, 'token'), 'ca-cert', 'rsa']) };
    if (WITH_PKCS11) authorities['P11 Test CA'] = fs.readFileSync(P11_CA);
    for (const [nickname, pemText] of Object.entries(authorities)) {
      const file = path.join(tmp, `${nickname.replace(/\W/g, '-')}.pem`);
      fs.writeFileSync(file, pemText);
      execFileSync(opt.certutil, ['-A', '-d', pdfReaderStore, '-n', nickname, '-t', 'CT,C,C', '-i', file], { stdio: 'pipe' });
    }
  }
  const run = spawnSync(opt.pdfsig, ['-nssdir', pdfReaderStore, file], { encoding: 'utf8' });
  return `${run.stdout}${run.stderr}`;
}

// The signatures pdfsig reports, each as the lines under its "Signature #N:".
function pdfsigSignatures(report) {
  return report.split(/^Signature #\d+:$/m).slice(1);
}

const PDF_DOCUMENTS = [['10k.pdf', 10 << 10, true], ['5m.pdf', 5 << 20, false], ['50m.pdf', 50 << 20, false]];

test('PDFs of 10 KB, 5 MB and 50 MB signed in the page are valid for pdfsig, each by one small request',
     { skip: !WITH_PDFSIG && 'no pdfsig or certutil' }, async (t) => {
  for (const [name, size, objectStreams] of PDF_DOCUMENTS) await makePdf(name, size, { objectStreams });
  // The software token's plain RSA call hashes with SHA-256 for this test, as a token that
  // signs SHA-256 does.
  const tokenSetting = (digest) => execFileSync(opt['softskf-admin'], ['--dir', path.join(tmp, 'token'), 'set', 'rsa-digest', digest]);
  tokenSetting('sha256');
  t.after(() => tokenSetting('sha1'));
  const signers = [{ lib: opt.softskf, providerType: 3, commonName: 'softskf demo RSA signer' }];
  if (WITH_PKCS11) signers.push({ lib: opt['p11-shim'], providerType: 4, commonName: P11_SIGNERS[1] });
  for (const signer of signers) {
    for (const [name, size] of PDF_DOCUMENTS) {
      const what = `${signer.commonName}, ${name}`;
      const { requests, ms } = await signPdfInPage({ ...signer, name });
      assert.equal(requests.length, 1, `${what}: one request to the service`);
      assert.ok(requests[0] < 2048, `${what}: the request takes ${requests[0]} bytes`);
      const file = path.join(DOCUMENTS, `signed-${name}`);
      assert.ok(fs.statSync(file).size > size, what);
      const report = pdfsig(file);
      const [signature] = pdfsigSignatures(report);
      assert.ok(signature, `${what}:\n${report}`);
      assert.match(signature, new RegExp(`Signer Certificate Common Name: ${signer.commonName}\n`), report);
      assert.match(signature, /Signing Hash Algorithm: SHA-256\n/, report);
      assert.match(signature, /Signature Type: ETSI\.CAdES\.detached\n/, report);
      assert.match(signature, /Total document signed\n/, report);
      assert.match(signature, /Signature Validation: Signature is Valid\.\n/, report);
      assert.match(signature, /Certificate Validation: Certificate is Trusted\.\n/, report);
      t.diagnostic(`${what}: ${fs.statSync(file).size} bytes signed in ${Math.round(ms)} ms by one request of ${requests[0]} bytes`);
    }
  }

  // A second signature is an update of its own: the first still covers what it signed.
  fs.copyFileSync(path.join(DOCUMENTS, 'signed-10k.pdf'), path.join(DOCUMENTS, 'twice.pdf'));
  await signPdfInPage({ ...signers.at(-1), name: 'twice.pdf' });
  const twice = pdfsigSignatures(pdfsig(path.join(DOCUMENTS, 'signed-twice.pdf')));
  assert.equal(twice.length, 2);
  assert.match(twice[0], /Not total document signed\n/);
  assert.match(twice[1], /Total document signed\n/);
  for (const signature of twice) assert.match(signature, /Signature Validation: Signature is Valid\.\n/, signature);

  // One byte changed inside the signed range: the reader refuses the signature.
  const changed = fs.readFileSync(path.join(DOCUMENTS, 'signed-10k.pdf'));
  changed[5000] ^= 0x01;   // in the filler, well before the update
  fs.writeFileSync(path.join(DOCUMENTS, 'changed.pdf'), changed);
  const [refused] = pdfsigSignatures(pdfsig(path.join(DOCUMENTS, 'changed.pdf')));
  assert.doesNotMatch(refused, /Signature is Valid/);
});

// One DER element at `at`: its tag and where its content starts and its end.
function derAt(bytes, at) {
  let length = bytes[at + 1];
  let start = at + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[start + i];
    start += count;
  }
  return { tag: bytes[at], at, start, end: start + length };
}

function derChildren(bytes, element) {
  const out = [];
  for (let at = element.start; at < element.end; at = out.at(-1).end) out.push(derAt(bytes, at));
  return out;
}

// The last signature of a signed PDF: the CMS from /Contents and the bytes /ByteRange covers.
function pdfSignatureOf(pdf) {
  const text = pdf.toString('latin1');
  const at = text.lastIndexOf('/ByteRange');
  const [a, b, c, d] = /\/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]/.exec(text.slice(at))
    .slice(1).map(Number);
  const contents = text.slice(a + b, c);
  assert.match(contents, /^<[0-9a-fA-F]+>$/, 'the gap is the /Contents value');
  return { cms: Buffer.from(contents.slice(1, -1), 'hex'), covered: Buffer.concat([pdf.subarray(a, a + b), pdf.subarray(c, c + d)]) };
}

test('an SM2 signature of a PDF: the service verifies it by the digest, openssl its SM2 signature and message digest',
     async () => {
  await makePdf('sm2.pdf', 10 << 10);
  const { requests } = await signPdfInPage({ lib: opt.softskf, providerType: 3, commonName: 'softskf demo SM2 signer',
                                             name: 'sm2.pdf', alg: 'sm3' });
  assert.equal(requests.length, 1);
  const { cms, covered } = pdfSignatureOf(fs.readFileSync(path.join(DOCUMENTS, 'signed-sm2.pdf')));

  // The service's own verifier, given the digest of the covered bytes (and of other bytes).
  const coveredDigest = openssl(['dgst', '-sm3', '-binary'], covered);
  const verified = await page.evaluate(async ({ signed, digests }) => {
    const { Flags } = await import('/sealgate.js');
    const { sg, pid } = window.pdfSigner;
    const answers = [];
    for (const digest of digests) {
      answers.push(await sg.command(sg.session, { ccode: 2, pid, signed, flags: Flags.SM3 | Flags.DETACHED, digest, alg: 'sm3' },
                                    { command: 'verify' }).then((r) => r.verify, (e) => e.code));
    }
    return answers;
  }, { signed: cms.toString('base64'),
       digests: [coveredDigest, openssl(['dgst', '-sm3', '-binary'], Buffer.concat([covered, Buffer.from('!')]))]
         .map((d) => d.toString('base64')) });
  assert.deepEqual(verified, [1, 3], 'valid for the covered bytes, not for others');

  // OpenSSL 3.0's cms reads no GM/T 0010 object identifiers: the signer info is taken apart here
  // and openssl checks the SM2 signature over the signed attributes, and their message digest.
  const signedData = derChildren(cms, derChildren(cms, derChildren(cms, derAt(cms, 0))[1])[0]);
  const certificate = derChildren(cms, signedData.find((e) => e.tag === 0xa0))[0];
  const signerInfo = derChildren(cms, derChildren(cms, signedData.at(-1))[0]);
  const attributes = signerInfo.find((e) => e.tag === 0xa0);
  const signedAttributes = Buffer.concat([Buffer.from([0x31]), cms.subarray(attributes.at + 1, attributes.end)]);
  const messageDigestOid = Buffer.from('06092a864886f70d010904', 'hex');
  const messageDigest = derChildren(cms, attributes).map((attribute) => derChildren(cms, attribute))
    .find(([oid]) => cms.subarray(oid.at, oid.end).equals(messageDigestOid));
  assert.ok(messageDigest, 'a messageDigest attribute');
  const value = derChildren(cms, messageDigest[1])[0];
  assert.ok(cms.subarray(value.start, value.end).equals(coveredDigest), 'the message digest is SM3 of the covered bytes');
  // The signature: r || s, as the SM2 signed data of the service's sign road carries it.
  const octets = signerInfo.find((e) => e.tag === 0x04);
  const raw = cms.subarray(octets.start, octets.end);
  const certBase64 = cms.subarray(certificate.at, certificate.end).toString('base64');
  assert.ok(opensslVerifiesSm2(certBase64, raw.toString('base64'), signedAttributes), 'openssl verifies the SM2 signature');
  assert.ok(!opensslVerifiesSm2(certBase64, raw.toString('base64'), Buffer.concat([signedAttributes, Buffer.from([0])])));
});

test('the demo page signs a chosen PDF with the picked certificate and offers it for download',
     { skip: !WITH_PDFSIG && 'no pdfsig or certutil' }, async (t) => {
  const tokenSetting = (digest) => execFileSync(opt['softskf-admin'], ['--dir', path.join(tmp, 'token'), 'set', 'rsa-digest', digest]);
  tokenSetting('sha256');
  t.after(() => tokenSetting('sha1'));
  await makePdf('contract.pdf', 20 << 10);
  await page.goto(`http://127.0.0.1:${webPort}/demo/index.html?port=${servicePort}`);
  await page.setViewportSize({ width: 1000, height: 1200 });
  await page.fill('#libPath', opt.softskf);
  await page.click('#loadBtn');
  await page.waitForFunction(() => /provider id \d+/.test(document.getElementById('loadOut').textContent));
  await page.click('#listBtn');
  await page.waitForFunction(() => document.getElementById('certs').options.length === 4);
  await page.selectOption('#certs', '0');
  await page.setInputFiles('#pdfFile', path.join(DOCUMENTS, 'contract.pdf'));
  await page.fill('#pdfLocation', 'Beijing');
  await page.click('#pdfSignBtn');
  await page.waitForFunction(() => !document.getElementById('pdfDownload').hidden ||
                                   document.getElementById('pdfOut').classList.contains('error'));
  assert.match(await page.textContent('#pdfOut'), /^signed contract\.pdf \(\d+ bytes\) with CN=softskf demo RSA signer,/);
  if (opt.screenshot) await page.screenshot({ path: opt.screenshot, fullPage: true });

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#pdfDownload')]);
  assert.equal(download.suggestedFilename(), 'contract-signed.pdf');
  const file = path.join(DOCUMENTS, 'downloaded.pdf');
  await download.saveAs(file);
  const [signature] = pdfsigSignatures(pdfsig(file));
  assert.match(signature, /Signer Certificate Common Name: softskf demo RSA signer\n/);
  assert.match(signature, /Signature Validation: Signature is Valid\.\n/);
});

// Firefox keeps a certificate database per profile. A page in a profile that
// `sealgate-setup trust` covered signs; in one it did not, the library says why.
// Each page reports by PUT to the test's web server; Firefox runs without a driver.
async function inFirefox(home, profile, name, script) {
  fs.writeFileSync(path.join(DOCUMENTS, `${name}.html`),
    `<!doctype html><meta charset="utf-8"><script type="module">\n` +
    `let report;\ntry { report = await (async () => { ${script} })(); }\n` +
    `catch (e) { report = { error: e.message, name: e.name }; }\n` +
    `await fetch('/documents/${name}.json', { method: 'PUT', body: JSON.stringify(report) });\n</script>`);
  // No first-run pages, updates or reports: the profile stays on loopback.
  fs.writeFileSync(path.join(profile, 'user.js'), [
    'browser.shell.checkDefaultBrowser', 'datareporting.policy.dataSubmissionEnabled',
    'toolkit.telemetry.reportingpolicy.firstRun', 'app.update.enabled', 'browser.aboutwelcome.enabled',
    'network.captive-portal-service.enabled', 'network.connectivity-service.enabled',
  ].map((pref) => `user_pref("${pref}", false);\n`).join(''));
  const reportFile = path.join(DOCUMENTS, `${name}.json`);
  const firefox = spawn(opt.firefox, ['--headless', '--no-remote', '--profile', profile,
                                      `http://127.0.0.1:${webPort}/documents/${name}.html`],
                        { detached: true, stdio: 'ignore', env: { ...process.env, HOME: home, MOZ_CRASHREPORTER_DISABLE: '1' } });
  try {
    for (const deadline = Date.now() + 120000; Date.now() < deadline;) {
      await new Promise((r) => setTimeout(r, 200));
      try { return JSON.parse(fs.readFileSync(reportFile, 'utf8')); } catch { /* not (wholly) written yet */ }
      if (firefox.exitCode !== null) throw new Error(`Firefox ended (${firefox.exitCode}) before the page reported`);
    }
    throw new Error('the page in Firefox did not report within 120 s');
  } finally {
    try { process.kill(-firefox.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

test('in Firefox, a profile that sealgate-setup trust covered signs; an untouched one is told the authority is not trusted',
     { skip: !opt.firefox && 'no Firefox' }, async () => {
  const home = path.join(tmp, 'firefox-home');
  const profiles = path.join(home, '.mozilla', 'firefox');
  const trusted = path.join(profiles, 'signer.default');
  const untouched = path.join(tmp, 'firefox-untouched');
  fs.mkdirSync(trusted, { recursive: true });
  fs.mkdirSync(untouched);
  // A profile made but never started, as `trust` finds it through profiles.ini.
  fs.writeFileSync(path.join(profiles, 'profiles.ini'),
                   '[Profile0]\nName=default\nIsRelative=1\nPath=signer.default\nDefault=1\n');
  const said = execFileSync(opt.setup, ['trust', '--config', path.join(tmp, 'sealgate.json')],
                            { stdio: 'pipe', env: { ...process.env, HOME: home } }).toString();
  assert.match(said, new RegExp(`${trusted}: trusts sealgate local authority`), said);

  const road = `
    const { Sealgate, Flags } = await import('/sealgate.js');
    const sg = await Sealgate.find({ ports: [${servicePort}] });
    const { pid } = await sg.getProvider(${JSON.stringify(opt.softskf)}, 3);
    const list = await sg.getCertList(pid);
    await sg.selectCert(pid, list.certlist[0]);
    const signed = await sg.sign(pid, ${JSON.stringify(MESSAGE)}, Flags.SHA1 | Flags.ATTACHED);
    return { version: (await sg.version()).code, names: list.certlist.map((e) => e.commonName), signed: signed.signed };`;
  const signed = await inFirefox(home, trusted, 'firefox-trusted', road);
  assert.equal(signed.version, 0, JSON.stringify(signed));
  assert.equal(signed.names[0], 'softskf demo RSA signer');
  assert.equal(opensslContentOf(signed.signed), MESSAGE, 'openssl verifies what Firefox had signed');

  const refused = await inFirefox(home, untouched, 'firefox-untouched', road);
  assert.equal(refused.name, 'SealgateError', JSON.stringify(refused));
  assert.match(refused.error, /certificate authority \(sealgate-ca\.pem\) is trusted by this browser/);
});
