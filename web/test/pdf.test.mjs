// sealgate-web/pdf without browser or service: the incremental update it writes, checked by qpdf
// and by hashing the byte range here, on documents that end in a cross-reference table or
// stream and that already have a form; and what it refuses.
//
// node web/test/pdf.test.mjs [--qpdf qpdf]
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { PDFDocument, StandardFonts } from 'pdf-lib';
import { signPdf } from '../pdf.js';

const { values: opt } = parseArgs({ options: { qpdf: { type: 'string', default: 'qpdf' } } });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealgate-pdf-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

// A client whose signDigest records the digest and answers `cms`.
function fakeClient(cms = Buffer.alloc(1500, 0x5a)) {
  const client = {
    calls: [],
    async signDigest(pid, digest, options) {
      client.calls.push({ pid, digest: Buffer.from(digest), options });
      return { code: 0, ccode: 6, pid, signed: cms.toString('base64') };
    },
  };
  return client;
}

async function makePdf({ objectStreams = false, withForm = false } = {}) {
  const doc = await PDFDocument.create();
  const page = doc.addPage([595, 842]);
  page.drawText('A contract', { x: 50, y: 780, font: await doc.embedFont(StandardFonts.Helvetica) });
  if (withForm) doc.getForm().createTextField('buyer').addToPage(page, { x: 50, y: 700 });
  return Buffer.from(await doc.save({ useObjectStreams: objectStreams }));
}

// The last /ByteRange of `pdf` and the bytes it covers, read with a regular expression.
function byteRangeOf(pdf) {
  const text = pdf.toString('latin1');
  const match = /\/ByteRange \[(\d+) (\d+) (\d+) (\d+) *\]/g;
  const ranges = [...text.matchAll(match)];
  const [a, b, c, d] = ranges.at(-1).slice(1).map(Number);
  return { range: [a, b, c, d], covered: Buffer.concat([pdf.subarray(a, a + b), pdf.subarray(c, c + d)]), gap: text.slice(a + b, c) };
}

function qpdfCheck(pdf) {
  const file = path.join(tmp, `check-${Date.now()}-${Math.random()}.pdf`);
  fs.writeFileSync(file, pdf);
  return spawnSync(opt.qpdf, ['--check', file], { encoding: 'utf8' });
}

test('the update leaves the original bytes, covers all but /Contents, and qpdf finds no fault', async () => {
  for (const shape of [{}, { objectStreams: true }, { withForm: true }, { withForm: true, objectStreams: true }]) {
    const what = JSON.stringify(shape);
    const original = await makePdf(shape);
    const client = fakeClient();
    const signed = Buffer.from(await signPdf(client, 7, original, { reason: 'Approved', name: 'Zoë (signer)' }));
    assert.ok(signed.subarray(0, original.length).equals(original), `${what}: an incremental update`);
    const { range, covered, gap } = byteRangeOf(signed);
    assert.equal(range[0], 0);
    assert.equal(range[2] + range[3], signed.length, `${what}: the range reaches the end`);
    assert.equal(gap, `<${Buffer.alloc(1500, 0x5a).toString('hex')}${'0'.repeat(2 * (8192 - 1500))}>`, what);
    assert.equal(client.calls.length, 1);
    assert.deepEqual(client.calls[0].options, { alg: 'sha256' });
    assert.ok(client.calls[0].digest.equals(createHash('sha256').update(covered).digest()), `${what}: the digest of the range`);
    const check = qpdfCheck(signed);
    assert.equal(check.status, 0, `${what}: ${check.stdout}${check.stderr}`);

    // Read back: the new field beside the form's own, and a second signature gets a name of its own.
    const twice = Buffer.from(await signPdf(client, 7, signed, { alg: 'sm3' }));
    assert.equal(qpdfCheck(twice).status, 0, what);
    const fields = (await PDFDocument.load(twice)).getForm().getFields().map((f) => f.getName());
    assert.deepEqual(fields, [...(shape.withForm ? ['buyer'] : []), 'Signature1', 'Signature2'], what);
    assert.ok(twice.subarray(0, signed.length).equals(signed), `${what}: the first signature's bytes stay`);
  }
});

test('what signPdf refuses, and why', async () => {
  const original = await makePdf();
  const encrypted = path.join(tmp, 'encrypted.pdf');
  fs.writeFileSync(path.join(tmp, 'plain.pdf'), original);
  execFileSync(opt.qpdf, ['--encrypt', 'u', 'o', '256', '--', path.join(tmp, 'plain.pdf'), encrypted]);
  const cases = [
    ['a CMS larger than the placeholder', fakeClient(Buffer.alloc(600)), original, { placeholderSize: 512 },
     /takes 600 bytes, more than the 512 reserved: give a larger placeholderSize/],
    ['a digest no PDF signature of ours takes', fakeClient(), original, { alg: 'sha1' }, /not "sha1"/],
    ['not a PDF', fakeClient(), Buffer.from('hello'), {}, /no "startxref"/],
    ['an encrypted PDF', fakeClient(), fs.readFileSync(encrypted), {}, /cannot be read: .*encrypted/i],
    ['text in place of bytes', fakeClient(), 'text', {}, /must be bytes/],
  ];
  for (const [what, client, pdf, options, message] of cases) {
    await assert.rejects(signPdf(client, 0, pdf, options), (e) => {
      assert.equal(e.name, 'SealgateError', what);
      assert.equal(e.code, 'BAD_ARGUMENT', what);
      assert.match(e.message, message, what);
      return true;
    });
  }
});
