// sealgate-web/pdf: PDF signatures made in the page. The document never leaves the page: the
// signature is prepared as an incremental update, its byte range hashed here, and only the
// digest goes to the service (signDigest), whose CMS is then embedded in the placeholder.
//
//   import { signPdf } from 'sealgate-web/pdf';
//   const signed = await signPdf(sg, pid, pdfBytes, { reason: 'Approved' });
//
// The PDF structure is read with pdf-lib; what this module writes (the appended objects, the
// cross-reference section and the trailer) it writes itself, so the original bytes stay as
// they were and earlier signatures stay valid.
import { PDFArray, PDFDict, PDFDocument, PDFHexString, PDFName, PDFRef, PDFString } from 'pdf-lib';
import { SealgateError, digestOf, fromBase64 } from './sealgate.js';

// Bytes reserved for the CMS when options.placeholderSize is not given: an RSA 4096 signature
// with its certificate and signed attributes takes well under half of it.
export const DEFAULT_PLACEHOLDER_SIZE = 8192;

const PDF_DIGESTS = ['sha256', 'sha384', 'sha512', 'sm3'];
// Ten digits: room for offsets of documents up to 9.3 GB.
const RANGE_WIDTH = 10;
const RANGE_PLACEHOLDER = `/ByteRange [0 ${'0'.repeat(RANGE_WIDTH)} ${'0'.repeat(RANGE_WIDTH)} ${'0'.repeat(RANGE_WIDTH)}]`;

const latin1 = new TextDecoder('latin1');
const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));

function pdfError(message) {
  return new SealgateError(message, { code: 'BAD_ARGUMENT' });
}

function bytesOf(pdfBytes) {
  if (pdfBytes instanceof Uint8Array) return pdfBytes;
  if (pdfBytes instanceof ArrayBuffer) return new Uint8Array(pdfBytes);
  if (ArrayBuffer.isView(pdfBytes)) return new Uint8Array(pdfBytes.buffer, pdfBytes.byteOffset, pdfBytes.byteLength);
  throw pdfError(`the PDF must be bytes (Uint8Array, ArrayBuffer), not ${pdfBytes === null ? 'null' : typeof pdfBytes}`);
}

// The offset the last "startxref" of the file names, whether a cross-reference stream (rather
// than a table) stands there, and the size that section gives.
function lastCrossReference(bytes) {
  const tail = latin1.decode(bytes.subarray(Math.max(0, bytes.length - 2048)));
  const match = /startxref\s+(\d+)\s+%%EOF\s*$/.exec(tail) ?? /startxref\s+(\d+)(?![\s\S]*startxref)/.exec(tail);
  if (!match) throw pdfError('the PDF has no "startxref" at its end');
  const offset = Number(match[1]);
  if (offset >= bytes.length) throw pdfError('the PDF\'s "startxref" points past its end');
  const head = latin1.decode(bytes.subarray(offset, offset + 32));
  const isStream = !/^\s*xref/.test(head);
  // The section's /Size: object numbers below it may be taken even where the parsed document
  // has no object of that number (object and cross-reference streams).
  const section = latin1.decode(bytes.subarray(offset));
  const size = /\/Size\s+(\d+)/.exec(isStream ? section : section.slice(section.indexOf('trailer')));
  if (!size) throw pdfError('the PDF\'s last cross-reference section has no /Size');
  return { offset, isStream, size: Number(size[1]) };
}

function pdfDate(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `D:${date.getUTCFullYear()}${two(date.getUTCMonth() + 1)}${two(date.getUTCDate())}` +
         `${two(date.getUTCHours())}${two(date.getUTCMinutes())}${two(date.getUTCSeconds())}Z`;
}

// A text for the signature dictionary: PDFDocEncoding-safe ASCII as a literal string, anything
// else as UTF-16BE (which every reader takes).
function pdfText(text) {
  return /^[\x20-\x7e]*$/.test(text) ? PDFString.of(text.replace(/[\\()]/g, '\\$&')) : PDFHexString.fromText(text);
}

// The names of the form's fields, to give the new one a name of its own.
function fieldNames(context, fields) {
  const names = new Set();
  for (const ref of fields?.asArray?.() ?? []) {
    const field = context.lookup(ref);
    const name = field instanceof PDFDict ? field.get(PDFName.of('T')) : undefined;
    if (name) names.add(name.decodeText?.() ?? String(name));
  }
  return names;
}

/**
 * Prepares the signature of `pdfBytes` as an incremental update: a signature field with an
 * invisible widget on the first page, a signature dictionary whose /Contents is a placeholder of
 * `placeholderSize` bytes and whose /ByteRange covers everything else. Resolves with the prepared
 * bytes and the placeholder's place ({ bytes, contentsStart, contentsEnd }).
 */
export async function preparePdfSignature(pdfBytes, options = {}) {
  const original = bytesOf(pdfBytes);
  const placeholderSize = options.placeholderSize ?? DEFAULT_PLACEHOLDER_SIZE;
  if (!Number.isInteger(placeholderSize) || placeholderSize < 256 || placeholderSize > 1 << 20) {
    throw pdfError('placeholderSize must be a whole number of bytes from 256 to 1048576');
  }
  const previous = lastCrossReference(original);
  let doc;
  try {
    doc = await PDFDocument.load(original, { updateMetadata: false });
  } catch (e) {
    throw pdfError(`the PDF cannot be read: ${e.message}`);
  }
  const { context } = doc;
  context.largestObjectNumber = Math.max(context.largestObjectNumber, previous.size - 1);
  const { Root: rootRef, Info: infoRef, ID: id } = context.trailerInfo;
  if (!(rootRef instanceof PDFRef)) throw pdfError('the PDF has no document catalog');
  if (doc.getPageCount() === 0) throw pdfError('the PDF has no page to carry the signature');

  const changed = new Map();   // object number -> [ref, object] written anew in the update
  const change = (ref, object) => changed.set(ref.objectNumber, [ref, object]);
  const catalog = context.lookup(rootRef, PDFDict);
  const page = doc.getPage(0);

  // The form: in the catalog, or an object of its own.
  let acroForm = catalog.get(PDFName.of('AcroForm'));
  let acroFormRef = null;
  if (acroForm instanceof PDFRef) {
    acroFormRef = acroForm;
    acroForm = context.lookup(acroFormRef, PDFDict);
  } else if (!acroForm) {
    acroFormRef = context.nextRef();
    acroForm = context.obj({});
    catalog.set(PDFName.of('AcroForm'), acroFormRef);
    change(rootRef, catalog);
  }
  change(acroFormRef ?? rootRef, acroFormRef ? acroForm : catalog);
  let fields = acroForm.get(PDFName.of('Fields'));
  if (fields instanceof PDFRef) {
    const fieldsRef = fields;
    fields = context.lookup(fieldsRef, PDFArray);
    change(fieldsRef, fields);
  } else if (!(fields instanceof PDFArray)) {
    fields = context.obj([]);
    acroForm.set(PDFName.of('Fields'), fields);
  }
  const taken = fieldNames(context, fields);
  let fieldName = 'Signature1';
  for (let n = 2; taken.has(fieldName); n++) fieldName = `Signature${n}`;
  // SignaturesExist | AppendOnly.
  acroForm.set(PDFName.of('SigFlags'), context.obj(3));

  const signatureRef = context.nextRef();
  const widgetRef = context.nextRef();
  const widget = context.obj({
    Type: 'Annot', Subtype: 'Widget', FT: 'Sig', Rect: [0, 0, 0, 0], F: 132,
    T: PDFString.of(fieldName), V: signatureRef, P: page.ref,
  });
  fields.push(widgetRef);

  let annots = page.node.get(PDFName.of('Annots'));
  if (annots instanceof PDFRef) {
    const annotsRef = annots;
    annots = context.lookup(annotsRef, PDFArray);
    change(annotsRef, annots);
  } else {
    if (!(annots instanceof PDFArray)) {
      annots = context.obj([]);
      page.node.set(PDFName.of('Annots'), annots);
    }
    change(page.ref, page.node);
  }
  annots.push(widgetRef);

  // The signature dictionary, written by hand so that its two placeholders have known places.
  const entries = [['Name', options.name], ['Reason', options.reason], ['Location', options.location],
                   ['ContactInfo', options.contact]]
    .filter(([, value]) => value !== undefined && value !== '')
    .map(([key, value]) => `/${key} ${pdfText(String(value)).toString()}`);
  const signatureHead = `<<\n/Type /Sig\n/Filter /Adobe.PPKLite\n/SubFilter /ETSI.CAdES.detached\n` +
                        `/M ${PDFString.of(pdfDate(options.signingTime ?? new Date())).toString()}\n` +
                        `${entries.map((e) => `${e}\n`).join('')}${RANGE_PLACEHOLDER}\n/Contents `;
  const signatureText = `${signatureHead}<${'0'.repeat(2 * placeholderSize)}>\n>>`;

  // The update: the objects, the cross-reference section, the trailer.
  const parts = [];
  let offset = original.length;
  const add = (text) => { parts.push(text); offset += text.length; };
  const offsets = new Map();
  if (original[original.length - 1] !== 0x0a && original[original.length - 1] !== 0x0d) add('\n');
  const written = [[signatureRef, null], [widgetRef, widget], ...changed.values()];
  let rangeAt = 0;
  for (const [ref, object] of written) {
    offsets.set(ref.objectNumber, [offset, ref.generationNumber]);
    const head = `${ref.objectNumber} ${ref.generationNumber} obj\n`;
    if (object === null) rangeAt = offset + head.length + signatureHead.indexOf('/ByteRange');
    add(`${head}${object === null ? signatureText : object.toString()}\nendobj\n`);
  }
  const size = context.largestObjectNumber + 1;
  const trailer = { Size: size, Root: rootRef, Prev: previous.offset };
  if (infoRef) trailer.Info = infoRef;
  if (id) trailer.ID = id;
  const xrefAt = offset;
  if (previous.isStream) offsets.set(size, [xrefAt, 0]);
  const numbers = [...offsets.keys()].sort((a, b) => a - b);
  if (previous.isStream) {
    // The original ends in a cross-reference stream: so does the update (the stream's own
    // entry included).
    const width = [1, 4, 2];
    const rows = numbers.map((n) => {
      const [at, gen] = offsets.get(n);
      return [1, (at >>> 24) & 255, (at >>> 16) & 255, (at >>> 8) & 255, at & 255, (gen >> 8) & 255, gen & 255];
    });
    const data = rows.flat().map((b) => String.fromCharCode(b)).join('');
    const dict = context.obj({ ...trailer, Type: 'XRef', Size: size + 1, W: width,
                               Index: numbers.flatMap((n) => [n, 1]), Length: data.length });
    add(`${size} 0 obj\n${dict.toString()}\nstream\n${data}\nendstream\nendobj\n`);
  } else {
    let table = 'xref\n';
    for (const n of numbers) {
      const [at, gen] = offsets.get(n);
      table += `${n} 1\n${String(at).padStart(10, '0')} ${String(gen).padStart(5, '0')} n\r\n`;
    }
    add(`${table}trailer\n${context.obj(trailer).toString()}\n`);
  }
  add(`startxref\n${xrefAt}\n%%EOF\n`);

  const update = ascii(parts.join(''));
  const bytes = new Uint8Array(original.length + update.length);
  bytes.set(original);
  bytes.set(update, original.length);

  const contentsStart = rangeAt + RANGE_PLACEHOLDER.length + '\n/Contents '.length;
  const contentsEnd = contentsStart + 2 * placeholderSize + 2;
  const range = `[0 ${contentsStart} ${contentsEnd} ${bytes.length - contentsEnd}]`;
  bytes.set(ascii(`/ByteRange ${range.padEnd(RANGE_PLACEHOLDER.length - '/ByteRange '.length)}`), rangeAt);
  return { bytes, contentsStart, contentsEnd };
}

/**
 * The bytes a PDF signature covers: all of `bytes` except the /Contents value.
 */
export function signedRangeOf({ bytes, contentsStart, contentsEnd }) {
  const covered = new Uint8Array(bytes.length - (contentsEnd - contentsStart));
  covered.set(bytes.subarray(0, contentsStart));
  covered.set(bytes.subarray(contentsEnd), contentsStart);
  return covered;
}

/**
 * Signs `pdfBytes` with the certificate selected for `pid` on `sealgate` (a Sealgate client):
 * the page hashes the byte range and sends only its digest, one signDigest request whatever the
 * document's size. Resolves with the signed PDF's bytes.
 *
 * options: alg ('sha256', the default, for RSA keys; 'sm3' for SM2 keys), reason, name,
 * location, contact, placeholderSize (bytes reserved for the CMS), signingTime (a Date).
 */
export async function signPdf(sealgate, pid, pdfBytes, options = {}) {
  if (typeof sealgate?.signDigest !== 'function') throw pdfError('signPdf takes a Sealgate client first');
  const alg = options.alg ?? 'sha256';
  if (!PDF_DIGESTS.includes(alg)) throw pdfError(`a PDF signature takes the digest ${PDF_DIGESTS.join(', ')}, not "${alg}"`);
  const prepared = await preparePdfSignature(pdfBytes, options);
  const digest = await digestOf(signedRangeOf(prepared), alg);
  const { signed } = await sealgate.signDigest(pid, digest, { alg });
  const cms = fromBase64(signed);
  const room = (prepared.contentsEnd - prepared.contentsStart - 2) / 2;
  if (cms.length > room) {
    throw pdfError(`the signature takes ${cms.length} bytes, more than the ${room} reserved: give a larger placeholderSize`);
  }
  let hex = '';
  for (const b of cms) hex += b.toString(16).padStart(2, '0');
  prepared.bytes.set(ascii(hex), prepared.contentsStart + 1);
  return prepared.bytes;
}
