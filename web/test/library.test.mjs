// The page library without a browser or a service: the certificate reader against the openssl
// command line, the argument checks, the error codes and the numbering that selectCert sends.
//
// node web/test/library.test.mjs [--openssl openssl]
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import https from 'node:https';
import net from 'node:net';
import { Sealgate, SealgateError, Flags, parseCertificate, CertificateError, digestOf } from '../sealgate.js';
import { createHash } from 'node:crypto';

const nodeFetch = globalThis.fetch;

const { values: opt } = parseArgs({ options: { openssl: { type: 'string', default: 'openssl' } } });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealgate-library-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function openssl(args) {
  return execFileSync(opt.openssl, args, { cwd: tmp, stdio: ['ignore', 'pipe', 'pipe'] }).toString('utf8');
}

// Certificates that exercise the reader: string types, escapes, several OUs, a multi-valued
// RDN, both time forms, a negative serial number and the key algorithms a token holds.
const BMP_CONFIG = '[req]\ndistinguished_name=dn\nstring_mask=MASK:0x0800\n[dn]\n';
const CASES = [
  { name: 'rsa-utf8', key: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048'], bits: 2048, algorithm: 'RSA',
    req: ['-utf8', '-subj', '/C=CN/O=Example Org/OU=Unit A/OU=Unit B/CN=张三/emailAddress=zs@example.cn',
          '-set_serial', '0x0A1B2C', '-days', '30'] },
  { name: 'rsa-1024-escapes', key: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024'], bits: 1024, algorithm: 'RSA',
    req: ['-subj', '/CN=#Doe, John; "Jr" <x>+y\\/O= padded ', '-set_serial', '0xFF00', '-days', '1'] },
  { name: 'sm2', key: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:SM2'], bits: 256, algorithm: 'SM2',
    req: ['-utf8', '-sm3', '-sigopt', 'distid:1234567812345678', '-subj', '/C=CN/O=测试/CN=SM2 签名', '-days', '365'] },
  { name: 'p256-generalized-time', key: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256'], bits: 256, algorithm: 'EC P-256',
    req: ['-subj', '/CN=x+UID=y/O=z', '-multivalue-rdn', '-set_serial', '-5', '-days', '40000'] },
  { name: 'bmp-strings', key: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384'], bits: 384, algorithm: 'EC P-384',
    req: ['-config', 'bmp.cnf', '-utf8', '-subj', '/CN=李四 #1/O=Zoë, Ltd'] },
];

function makeCertificate(c) {
  fs.writeFileSync(path.join(tmp, 'bmp.cnf'), BMP_CONFIG);
  openssl(['genpkey', ...c.key, '-out', `${c.name}.key`]);
  openssl(['req', '-x509', '-key', `${c.name}.key`, ...c.req, '-outform', 'DER', '-out', `${c.name}.der`]);
  return fs.readFileSync(path.join(tmp, `${c.name}.der`));
}

function opensslView(der) {
  const file = path.join(tmp, 'view.der');
  fs.writeFileSync(file, der);
  const out = openssl(['x509', '-inform', 'DER', '-in', file, '-noout', '-subject', '-issuer', '-serial',
                       '-startdate', '-enddate', '-nameopt', 'RFC2253,-esc_msb']);
  const field = (name) => out.match(new RegExp(`^${name}=(.*)$`, 'm'))[1];
  const text = openssl(['x509', '-inform', 'DER', '-in', file, '-noout', '-text']);
  return {
    subject: field('subject'),
    issuer: field('issuer'),
    serial: field('serial'),
    notBefore: new Date(field('notBefore')),
    notAfter: new Date(field('notAfter')),
    bits: Number(text.match(/Public-Key: \((\d+) bit\)/)[1]),
  };
}

const FIXTURES = CASES.map((c) => ({ ...c, der: makeCertificate(c) }));

test('the certificate reader reads what openssl reads', () => {
  for (const c of FIXTURES) {
    const want = opensslView(c.der);
    const got = parseCertificate(c.der);
    assert.equal(got.subject, want.subject, c.name);
    assert.equal(got.issuer, want.issuer, c.name);
    // openssl prints the magnitude's bytes; the service (BN_bn2hex) drops leading zero bytes.
    assert.equal(got.serialNumber, want.serial.replace(/^(-?)(00)+(?=.)/, '$1'), c.name);
    assert.equal(got.notBefore.getTime(), want.notBefore.getTime(), c.name);
    assert.equal(got.notAfter.getTime(), want.notAfter.getTime(), c.name);
    assert.equal(got.keyAlgorithm, c.algorithm, c.name);
    assert.equal(got.keyBits, want.bits, c.name);
    // Base64 text, as "pub" carries it, gives the same.
    assert.deepEqual(parseCertificate(c.der.toString('base64')), got, c.name);
  }
  const rsa = parseCertificate(FIXTURES[0].der);
  assert.equal(rsa.commonName, '张三');
  assert.deepEqual(rsa.subjectAttributes.filter((a) => a.type === 'OU').map((a) => a.value), ['Unit A', 'Unit B']);
  assert.equal(rsa.serialNumber, '0A1B2C');
  assert.equal(parseCertificate(FIXTURES[4].der).commonName, '李四 #1');
  assert.equal(parseCertificate(FIXTURES[3].der).notAfter.getUTCFullYear() > 2049, true, 'GeneralizedTime after 2049');
});

test('damaged certificates are refused with the reader\'s own error', () => {
  const der = FIXTURES[0].der;
  // Every truncation, a byte appended, and a length that claims more than there is.
  const damaged = [];
  for (let n = 0; n < der.length; n += 1) damaged.push(der.subarray(0, n));
  damaged.push(Buffer.concat([der, Buffer.from([0])]));
  const long = Buffer.from(der);
  long[1] = 0x84; long[2] = 0x7f; long[3] = 0xff; long[4] = 0xff; long[5] = 0xff;
  damaged.push(long);
  const indefinite = Buffer.from([0x30, 0x80, 0x00, 0x00]);
  damaged.push(indefinite);
  for (const bytes of damaged) {
    assert.throws(() => parseCertificate(bytes), (e) => e instanceof CertificateError && e.code === 'BAD_CERTIFICATE',
                  `${bytes.length} bytes`);
  }
  // Any one byte changed, anywhere: either an error of the reader's own or a result, never
  // another exception (a read past the end, an undefined field).
  for (const c of FIXTURES) {
    for (let at = 0; at < c.der.length; at++) {
      for (const value of [0x00, 0x7f, 0x80, 0x84, 0xff]) {
        const changed = Buffer.from(c.der);
        changed[at] = value;
        try {
          parseCertificate(changed);
        } catch (e) {
          assert.ok(e instanceof CertificateError, `${c.name}: byte ${at} = ${value}: ${e.stack}`);
        }
      }
    }
  }
  for (const input of ['not base64!', 42, null]) {
    assert.throws(() => parseCertificate(input), CertificateError, String(input));
  }
});

// A fetch that records what the library sends and answers from a script.
function stubService(answer) {
  const sent = [];
  globalThis.fetch = async (url, init) => {
    const envelope = JSON.parse(init.body);
    sent.push(envelope.data);
    return new Response(JSON.stringify(answer(envelope.data)), { status: 200 });
  };
  return sent;
}

const CERT_PUB = FIXTURES.map((c) => c.der.toString('base64'));

function listingService(providerType) {
  return stubService((data) => {
    if (data.pcode === 0) return { code: 0, pcode: 0, pid: 0 };
    if (data.pcode === 5) {
      return { certlist: CERT_PUB.slice(0, 4).map((pub, i) => ({ certid: i, name: `c${i}`, pub })), certnumber: 4, code: 0, pcode: 5, pid: 0 };
    }
    return { code: 0, pcode: data.pcode, pid: 0 };
  });
}

test('selectCert sends the number the service expects for the entry picked', async () => {
  // SKF: 0 (or 1) the first, 2 the second, 3 the third...; PKCS#11: the place in the list.
  for (const [type, expected] of [[3, [0, 2, 3, 4]], [4, [0, 1, 2, 3]]]) {
    const sent = listingService(type);
    const sg = new Sealgate();
    const { pid } = await sg.getProvider('/lib/token.so', type);
    const { certlist } = await sg.getCertList(pid);
    for (const entry of certlist) await sg.selectCert(pid, entry);
    assert.deepEqual(sent.filter((d) => d.pcode === 6).map((d) => d.certid), expected, `type ${type}`);
    assert.equal(certlist[2].keyAlgorithm, 'SM2');
    assert.equal(certlist[0].commonName, '张三');

    // An entry of an older list is refused: the service numbers its latest list.
    const fresh = await sg.getCertList(pid);
    await assert.rejects(sg.selectCert(pid, certlist[1]), { code: 'BAD_ARGUMENT' });
    await sg.selectCert(pid, fresh.certlist[1]);
    await assert.rejects(sg.selectCert(pid + 1, fresh.certlist[1]), { code: 'BAD_ARGUMENT' });
  }
});

test('arguments are checked before anything is sent', async () => {
  const sent = listingService(3);
  const sg = new Sealgate();
  const bad = [
    () => sg.sign(0, 12345, Flags.SHA1),
    () => sg.sign(0, '', Flags.SHA1),
    () => sg.sign(0, 'x', 0x40000),           // an unknown bit
    () => sg.sign(0, 'x', Flags.SHA1 | 48),   // no such form
    () => sg.sign(0, 'x', 7),                 // no such digest
    () => sg.sign(0, 'x', 1.5),
    () => sg.sign('0', 'x', 0),
    () => sg.verify(0, 'not base64!', 0),
    () => sg.verify(0, 'AAAA', 16, 99),
    () => sg.getProvider('', 3),
    () => sg.getProvider('/lib/x.so', 5),
    () => sg.getCertList(0, { name: 'Alice' }),   // the service would ignore it and list everything
    () => sg.getCertList(0, { cn: 7 }),
    () => sg.getCertList(0, 'cn=Alice'),
    () => sg.selectCert(0, { index: 0, pid: 0 }),  // the provider type is unknown
    () => sg.selectCert(0, 'first'),
    () => sg.signDigest(0, new Uint8Array(31)),                       // not the 32 bytes of SHA-256
    () => sg.signDigest(0, new Uint8Array(32), { alg: 'md5' }),
    () => sg.signDigest(0, 'the document itself', { alg: 'sm3' }),   // a digest is bytes
    () => sg.signDigest(0, new Uint8Array(32), { form: 'pem' }),
    () => sg.signDigest(0, new Uint8Array(32), { alg: 'sha384', form: 'raw' }),  // 48 bytes
  ];
  for (const call of bad) await assert.rejects(call(), { name: 'SealgateError', code: 'BAD_ARGUMENT' }, call.toString());
  assert.deepEqual(sent, []);
  assert.throws(() => new Sealgate({ requestKey: 'short' }), { code: 'BAD_ARGUMENT' });

  await sg.sign(0, new Uint8Array([1, 2, 3]), Flags.SM3 | Flags.BARE | Flags.MAKER_2000 | Flags.MAKER_10000);
  await sg.sign(0, new DataView(new Uint8Array([9, 1, 2, 3]).buffer, 1), Flags.SHA256 | Flags.DETACHED);
  assert.deepEqual(sent.map((d) => [d.sign, d.flags]), [['AQID', 5 | 32 | 0x2000 | 0x10000], ['AQID', 22]]);

  sent.length = 0;
  await sg.signDigest(0, new Uint8Array(32).fill(1), { alg: 'sm3' });
  await sg.signDigest(0, new Uint8Array(64).fill(2), { alg: 'sha512', form: 'raw' });
  assert.deepEqual(sent, [
    { ccode: 6, pid: 0, digest: Buffer.alloc(32, 1).toString('base64'), alg: 'sm3' },
    { ccode: 6, pid: 0, digest: Buffer.alloc(64, 2).toString('base64'), alg: 'sha512', form: 'raw' },
  ]);
});

test('digestOf gives the digests signDigest takes, SM3 included', async () => {
  const data = new TextEncoder().encode('a document of many pages');
  for (const alg of ['sha1', 'sha256', 'sha384', 'sha512']) {
    assert.equal(Buffer.from(await digestOf(data, alg)).toString('hex'), createHash(alg).update(data).digest('hex'), alg);
  }
  const file = path.join(tmp, 'digest.txt');
  fs.writeFileSync(file, data);
  assert.equal(Buffer.from(await digestOf('a document of many pages', 'sm3')).toString('hex'),
               openssl(['dgst', '-sm3', '-r', file]).split(' ')[0]);
  await assert.rejects(digestOf(data, 'md5'), { code: 'BAD_ARGUMENT' });
  await assert.rejects(digestOf(42), { code: 'BAD_ARGUMENT' });
});

test('a failing command rejects with its code, named for the command and token that gave it', async () => {
  const cases = [
    // [reply code, helper, provider type, code name, resolves]
    [-2, 'sign', 3, 'NOT_RUN'],
    [-1, 'getCertList', 3, 'NOT_OFFERED'],
    [2, 'getProvider', 4, 'LIBRARY_NOT_LOADED'],
    [6, 'getProvider', 3, 'ALREADY_LOADED', true],
    [3, 'verify', 3, 'NOT_VERIFIED'],
    [0x0A00001C, 'getCertList', 3, 'SAR_CERTNOTFOUNTERR'],
    [0x0A000024, 'sign', 3, 'SAR_PIN_INCORRECT'],
    [0xA0, 'sign', 4, 'CKR_PIN_INCORRECT'],
    [0x150, 'sign', 4, 'CKR_BUFFER_TOO_SMALL'],
    [0xA0, 'sign', 3, undefined],   // not a PKCS#11 token: no name is guessed
    [0, 'getCertInfo', 3, 'NO_CERT_INFO'],   // getCertInfo alone answers 1 for success
    [1, 'getCertInfo', 3, 'CERT_INFO_READ', true],
  ];
  for (const [code, helper, type, name, resolves] of cases) {
    stubService((data) => (data.pcode === 0 && helper !== 'getProvider' ? { code: 0, pcode: 0, pid: 0 } : { code, pid: 0 }));
    const sg = new Sealgate();
    const call = {
      getProvider: () => sg.getProvider('/lib/token.so', type),
      getCertList: async () => { await sg.getProvider('/lib/token.so', type); return sg.getCertList(0); },
      sign: async () => { await sg.getProvider('/lib/token.so', type); return sg.sign(0, 'x'); },
      verify: async () => { await sg.getProvider('/lib/token.so', type); return sg.verify(0, 'AAAA'); },
      getCertInfo: async () => { await sg.getProvider('/lib/token.so', type); return sg.getCertInfo(0); },
    }[helper];
    if (resolves) {
      assert.equal((await call()).code, code);
      continue;
    }
    await assert.rejects(call(), (e) => {
      assert.ok(e instanceof SealgateError);
      assert.equal(e.code, code);
      assert.equal(e.codeName, name);
      assert.equal(e.reply.code, code);
      if (name) assert.equal(SealgateError.codes[name], code);
      assert.match(e.message, new RegExp(`^${helper} failed with code ${name ?? code}`));
      return true;
    }, `${helper} ${code}`);
  }
});

test('a service that is not there is named in plain words', async () => {
  globalThis.fetch = async () => { throw new TypeError('Failed to fetch'); };
  await assert.rejects(new Sealgate({ port: 5399 }).version(),
                       { code: 'UNREACHABLE', message: /cannot be reached at https:\/\/127\.0\.0\.1:5399\/.*running.*certificate authority/ });
  await assert.rejects(Sealgate.find({ ports: [5391, 5392] }), { code: 'UNREACHABLE', message: /does not answer on ports 5391, 5392\. Check that it is running/ });
});

test('find reports the most telling failure over all ports, and what each port answered', async () => {
  const refused = Object.assign(new Error('connect ECONNREFUSED'), { code: 'ECONNREFUSED' });
  globalThis.fetch = async (url) => {
    if (url.startsWith('https://127.0.0.1:5392/')) return new Response('Error', { status: 400 });
    throw new TypeError('fetch failed', { cause: refused });
  };
  // The 400 on the second port, not the last port's "nothing listens".
  await assert.rejects(Sealgate.find({ ports: [5391, 5392, 5393] }), (e) => {
    assert.ok(e instanceof SealgateError);
    assert.equal(e.code, 'REFUSED');
    assert.equal(e.port, 5392);
    assert.equal(e.status, 400);
    assert.deepEqual(e.attempts.map((a) => [a.port, a.code]),
                     [[5391, 'UNREACHABLE'], [5392, 'REFUSED'], [5393, 'UNREACHABLE']]);
    assert.match(e.message, /on port 5392: the service refused the request \(HTTP 400\) \(5391: nothing listens; 5392: refused the request \(HTTP 400\); 5393: nothing listens\)$/);
    return true;
  });
  // Nothing anywhere: the plain words, with each port.
  await assert.rejects(Sealgate.find({ ports: [5391, 5393] }),
                       { code: 'UNREACHABLE', port: 5391, message: /does not answer on ports 5391, 5393\. .*\(5391: nothing listens; 5393: nothing listens\)$/ });
});

test('under Node, a certificate that is not trusted is told apart from nothing listening', async () => {
  globalThis.fetch = nodeFetch;
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
           '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', 'tls.key', '-out', 'tls.pem', '-days', '1']);
  const server = https.createServer({ key: fs.readFileSync(path.join(tmp, 'tls.key')), cert: fs.readFileSync(path.join(tmp, 'tls.pem')) },
                                    (req, res) => res.end('{"code":0}'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // A port that was free a moment ago: nothing listens there.
  const idle = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
  const tls = server.address().port;
  try {
    await assert.rejects(Sealgate.find({ ports: [tls, idle] }), (e) => {
      assert.equal(e.code, 'TLS_FAILED');
      assert.equal(e.port, tls);
      assert.match(e.tlsCode, /SELF_SIGNED|UNABLE_TO/);
      assert.match(e.message, new RegExp(`TLS connection failed .*NODE_EXTRA_CA_CERTS.*\\(${tls}: TLS failed \\(\\w+\\); ${idle}: nothing listens\\)$`));
      return true;
    });
  } finally {
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(resolve));
  }
});
