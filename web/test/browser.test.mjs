// The page-side library and the demo page in a real Chromium against the real service and
// the software SKF token (four signing certificates); signed data is checked with the openssl
// command line. A second copy of the pages is served as a public site, to meet Chrome's Local
// Network Access and a page that is not a secure context.
//
// node web/test/browser.test.mjs --service BIN --setup BIN --softskf LIB --softskf-admin BIN
//                                [--chromium /usr/bin/chromium] [--openssl openssl]
//                                [--softhsm-module LIB --softhsm-util BIN --pkcs11-tool BIN --p11-shim LIB]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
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
  },
});
for (const name of ['service', 'setup', 'softskf', 'softskf-admin']) {
  if (!opt[name]) throw new Error(`--${name} is required`);
}
const WITH_PKCS11 = ['softhsm-module', 'softhsm-util', 'pkcs11-tool', 'p11-shim'].every((name) => opt[name]);
const P11_PIN = '246810';
const P11_SIGNERS = ['P11 Signer A', 'P11 Signer B', 'P11 Signer C'];

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// Text beyond ASCII, to see that the library sends UTF-8.
const MESSAGE = 'Pay 100 € to Zoë — 签名测试';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealgate-browser-'));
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

// Serves web/ read-only; nothing outside it. Resolves to the server once it listens.
function serveWeb() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      const file = path.join(WEB_ROOT, path.normalize(urlPath));
      if (!file.startsWith(WEB_ROOT + path.sep) || file.includes(`${path.sep}node_modules${path.sep}`) ||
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

// A SoftHSM2 token with three RSA keys, each with its certificate.
function makePkcs11Token() {
  const dir = path.join(tmp, 'softhsm');
  fs.mkdirSync(path.join(dir, 'tokens'), { recursive: true });
  fs.writeFileSync(path.join(tmp, 'softhsm2.conf'),
                   `directories.tokendir = ${dir}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n`);
  const env = { ...process.env, SOFTHSM2_CONF: path.join(tmp, 'softhsm2.conf') };
  const run = (bin, args) => execFileSync(bin, args, { env, cwd: dir, stdio: 'pipe' });
  run(opt['softhsm-util'], ['--init-token', '--free', '--label', 'web', '--so-pin', '12345678', '--pin', P11_PIN]);
  P11_SIGNERS.forEach((cn, i) => {
    const id = `0${i + 1}`;
    run(opt.openssl, ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024', '-out', `k${id}.pem`]);
    run(opt.openssl, ['req', '-x509', '-key', `k${id}.pem`, '-subj', `/CN=${cn}`, '-outform', 'DER', '-out', `c${id}.der`]);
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
