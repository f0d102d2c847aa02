// The page-side library and the demo page in a real Chromium against the real service and
// the software SKF token; RSA signed data is checked with the openssl command line.
//
// node web/test/browser.test.mjs --service BIN --setup BIN --softskf LIB --softskf-admin BIN
//                                [--chromium /usr/bin/chromium] [--openssl openssl]
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';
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
  },
});
for (const name of ['service', 'setup', 'softskf', 'softskf-admin']) {
  if (!opt[name]) throw new Error(`--${name} is required`);
}

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// Text beyond ASCII, to see that the library sends UTF-8.
const MESSAGE = 'Pay 100 € to Zoë — 签名测试';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealgate-browser-'));
let service = null;   // the service's process (leader of its own process group)
let serviceLog = '';
let servicePort = 0;
let webServer = null;
let webPort = 0;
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
  settings.tokens.libraries = [opt.softskf];
  fs.writeFileSync(configPath, JSON.stringify(settings, null, 2), { mode: 0o600 });

  const logPath = path.join(tmp, 'service.log');
  const log = fs.openSync(logPath, 'w');
  serviceStopped = false;
  service = spawn(opt.service, ['--config', configPath], {
    detached: true,   // own process group: the IPv6 child goes with it
    stdio: ['ignore', log, log],
    env: { ...process.env, SOFTSKF_DIR: path.join(tmp, 'token') },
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

// Serves web/ read-only; nothing outside it.
function serveWeb() {
  return new Promise((resolve) => {
    webServer = http.createServer((req, res) => {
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
    webServer.listen(0, '127.0.0.1', () => { webPort = webServer.address().port; resolve(); });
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
  let started = false;
  for (let attempt = 0; attempt < 3 && !started; attempt++) started = await startService(configPath);
  assert.ok(started, `the service did not start:\n${serviceLog}`);
  await serveWeb();

  const profile = fs.mkdtempSync(path.join(tmp, 'profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: opt.chromium,
    headless: true,
    ignoreHTTPSErrors: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--ignore-certificate-errors'],
  });
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(`http://127.0.0.1:${webPort}/demo/index.html?port=${servicePort}`);
});

after(async () => {
  await context?.close();
  await new Promise((r) => (webServer ? webServer.close(r) : r()));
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
      out.rsaSelect = await sg.selectCert(pid, 0);
      out.rsaSign = await sg.sign(pid, message, Flags.SHA1 | Flags.ATTACHED);
      out.rsaVerify = await sg.verify(pid, out.rsaSign.signed, 0);
      out.sm2Select = await sg.selectCert(pid, 2);
      out.sm2Info = await sg.getCertInfo(pid);
      out.sm2Sign = await sg.sign(pid, message, Flags.SM3 | Flags.BARE);
      out.sm2Verify = await sg.verify(pid, out.sm2Sign.signed, 37, message);
      out.sm2Forged = await sg.verify(pid, out.sm2Sign.signed, 37, `${message}!`);
      return out;
    }, { port: servicePort, lib: opt.softskf, useGet, message: MESSAGE });
    const shown = JSON.stringify(r, null, 1);

    assert.equal(r.version.code, 0, shown);
    assert.match(r.version.data, /^2\.0\.0\.1 /);
    assert.deepEqual(r.provider, { code: 0, pcode: 0, pid: 0 });
    assert.equal(r.list.code, 0, shown);
    assert.ok(r.list.certnumber >= 3, shown);
    assert.equal(r.list.certlist.length, r.list.certnumber);
    assert.equal(r.rsaSelect.code, 0, shown);
    assert.equal(r.rsaSign.code, 0, shown);
    assert.equal(r.rsaVerify.verify, 1, shown);
    assert.equal(opensslContentOf(r.rsaSign.signed), MESSAGE);

    assert.equal(r.sm2Select.code, 0, shown);
    assert.equal(r.sm2Sign.code, 0, shown);
    assert.ok(r.sm2Sign.signed.length > 0, shown);
    assert.equal(r.sm2Verify.code, 0, shown);
    assert.equal(r.sm2Verify.verify, 1, shown);
    assert.equal(r.sm2Forged.verify, 0, shown);
    assert.notEqual(r.sm2Forged.code, 0, shown);
    assert.match(r.sm2Info.certinfo.cn, /SM2/, shown);
    assert.ok(opensslVerifiesSm2(r.sm2Info.certinfo.pub, r.sm2Sign.signed, MESSAGE), 'openssl verifies the SM2 signature');
    assert.ok(!opensslVerifiesSm2(r.sm2Info.certinfo.pub, r.sm2Sign.signed, `${MESSAGE}!`), 'and refuses it for other data');
  });
}

test('a wrong request key gets no reply, and the library says so', async () => {
  const r = await page.evaluate(async ({ port }) => {
    const { Sealgate } = await import('/sealgate.js');
    const sg = new Sealgate({ port, useGet: true, requestKey: 'x'.repeat(32) });
    try {
      return { reply: await sg.version() };
    } catch (e) {
      return { name: e.name, message: e.message };
    }
  }, { port: servicePort });
  assert.equal(r.name, 'SealgateError', JSON.stringify(r));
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

test('the demo page signs a text detached with the RSA certificate and verifies it', async () => {
  await page.goto(`http://127.0.0.1:${webPort}/demo/index.html?port=${servicePort}&get=1`);
  await page.click('#versionBtn');
  await page.waitForFunction(() => /^version 2\.0\.0\.1/.test(document.getElementById('versionOut').textContent));
  await page.fill('#libPath', opt.softskf);
  await page.click('#loadBtn');
  await page.waitForFunction(() => /provider id \d+/.test(document.getElementById('loadOut').textContent));
  await page.click('#listBtn');
  await page.waitForFunction(() => document.getElementById('certs').options.length >= 3);
  await page.selectOption('#certs', '0');
  await page.click('#selectBtn');
  await page.waitForFunction(() => /selected/.test(document.getElementById('selectOut').textContent));
  await page.fill('#text', MESSAGE);
  await page.selectOption('#digest', '0');
  await page.selectOption('#form', '16');
  assert.equal(await page.inputValue('#flags'), '16');
  await page.click('#signBtn');
  await page.waitForFunction(() => document.getElementById('signOut').textContent.length > 0 ||
                                   document.getElementById('verifyOut').classList.contains('error'));
  const signed = await page.textContent('#signOut');
  assert.ok(signed, await page.textContent('#verifyOut'));
  // Detached, as chosen on the page: openssl needs the text beside it.
  const der = path.join(tmp, 'demo.der');
  const content = path.join(tmp, 'demo.txt');
  fs.writeFileSync(der, Buffer.from(signed, 'base64'));
  fs.writeFileSync(content, MESSAGE);
  openssl(['cms', '-verify', '-inform', 'DER', '-binary', '-noverify', '-in', der, '-content', content, '-out', '/dev/null']);
  assert.throws(() => openssl(['cms', '-verify', '-inform', 'DER', '-binary', '-noverify', '-in', der, '-out', '/dev/null']),
                'the signed data carries no content');
  await page.click('#verifyBtn');
  await page.waitForFunction(() => /valid/.test(document.getElementById('verifyOut').textContent));
  assert.equal(await page.textContent('#verifyOut'), 'the signature is valid');
});
