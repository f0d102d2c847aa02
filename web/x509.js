// x509.js: reads the few fields of an X.509 certificate that a page shows in a certificate
// list (subject, issuer, validity, serial number, key algorithm and size). A strict DER reader
// of its own, without dependencies: every length is checked against the bytes it claims, so
// a damaged certificate gives an error, never a wrong field or a read past the end.

/** Thrown for bytes that are not a DER certificate; `code` is 'BAD_CERTIFICATE'. */
export class CertificateError extends Error {
  constructor(message) {
    super(message);
    this.name = 'CertificateError';
    this.code = 'BAD_CERTIFICATE';
  }
}

const TAG = Object.freeze({
  INTEGER: 0x02, BIT_STRING: 0x03, NULL: 0x05, OID: 0x06, SEQUENCE: 0x30, SET: 0x31,
  UTF8: 0x0c, NUMERIC: 0x12, PRINTABLE: 0x13, T61: 0x14, IA5: 0x16, UTC_TIME: 0x17,
  GENERALIZED_TIME: 0x18, VISIBLE: 0x1a, UNIVERSAL: 0x1c, BMP: 0x1e, VERSION: 0xa0,
});

// Short names as OpenSSL writes them; other attributes appear under their dotted number.
const ATTRIBUTE_NAMES = Object.freeze({
  '2.5.4.3': 'CN', '2.5.4.4': 'SN', '2.5.4.5': 'serialNumber', '2.5.4.6': 'C', '2.5.4.7': 'L',
  '2.5.4.8': 'ST', '2.5.4.9': 'street', '2.5.4.10': 'O', '2.5.4.11': 'OU', '2.5.4.12': 'title',
  '2.5.4.42': 'GN', '2.5.4.43': 'initials', '2.5.4.46': 'dnQualifier', '2.5.4.65': 'pseudonym',
  '1.2.840.113549.1.9.1': 'emailAddress', '0.9.2342.19200300.100.1.1': 'UID',
  '0.9.2342.19200300.100.1.25': 'DC',
});

const CURVES = Object.freeze({
  '1.2.156.10197.1.301': ['SM2', 256],
  '1.2.840.10045.3.1.7': ['EC P-256', 256],
  '1.3.132.0.34': ['EC P-384', 384],
  '1.3.132.0.35': ['EC P-521', 521],
});

const KEY_ALGORITHMS = Object.freeze({
  '1.2.840.113549.1.1.1': 'RSA',
  '1.2.840.10045.2.1': 'EC',
  '1.2.156.10197.1.301': 'SM2',
  '1.2.840.10040.4.1': 'DSA',
  '1.3.101.112': 'Ed25519',
  '1.3.101.113': 'Ed448',
});

/** One element: tag, content [start, end) and the offset after it. */
function readElement(bytes, at, limit) {
  if (at + 2 > limit) throw new CertificateError('the certificate ends inside an element header');
  const tag = bytes[at];
  if ((tag & 0x1f) === 0x1f) throw new CertificateError('multi-byte tags do not occur in a certificate');
  let length = bytes[at + 1];
  let start = at + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    // 0x80 is BER's indefinite length; DER forbids it, and four bytes cover any certificate.
    if (count === 0 || count > 4) throw new CertificateError('a length is not in DER form');
    if (start + count > limit) throw new CertificateError('the certificate ends inside a length');
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[start + i];
    if (length < 0x80 || (count > 1 && bytes[start] === 0)) throw new CertificateError('a length is not in DER form');
    start += count;
  }
  const end = start + length;
  if (end > limit) throw new CertificateError('an element is longer than the bytes that hold it');
  return { tag, at, start, end, next: end };
}

function expect(bytes, at, limit, tag, what) {
  const element = readElement(bytes, at, limit);
  if (element.tag !== tag) throw new CertificateError(`${what} is missing`);
  return element;
}

/** The elements directly inside a constructed element. */
function children(bytes, parent) {
  const out = [];
  for (let at = parent.start; at < parent.end;) {
    const element = readElement(bytes, at, parent.end);
    out.push(element);
    at = element.next;
  }
  return out;
}

function oidText(bytes, element) {
  if (!element || element.tag !== TAG.OID || element.end === element.start) throw new CertificateError('an object identifier is missing');
  const arcs = [];
  let value = 0;
  for (let i = element.start; i < element.end; i++) {
    value = value * 128 + (bytes[i] & 0x7f);
    if (value > Number.MAX_SAFE_INTEGER / 128) throw new CertificateError('an object identifier arc is too large');
    if (!(bytes[i] & 0x80)) {
      if (arcs.length === 0) arcs.push(value < 80 ? Math.floor(value / 40) : 2, value < 80 ? value % 40 : value - 80);
      else arcs.push(value);
      value = 0;
    } else if (i === element.end - 1) {
      throw new CertificateError('an object identifier ends inside an arc');
    }
  }
  return arcs.join('.');
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
}

// The serial number as the service writes it (OpenSSL's BN_bn2hex): upper-case hex, two digits
// a byte, leading zero bytes dropped, "0" for zero, "-" and the magnitude when negative.
function serialText(bytes, element) {
  if (element.tag !== TAG.INTEGER || element.end === element.start) throw new CertificateError('the serial number is missing');
  let value = bytes.slice(element.start, element.end);
  let sign = '';
  if (value[0] & 0x80) {
    sign = '-';
    value = value.map((b) => ~b & 0xff);
    for (let i = value.length - 1; i >= 0; i--) {   // two's complement: invert, add one
      value[i] = (value[i] + 1) & 0xff;
      if (value[i] !== 0) break;
    }
  }
  let first = 0;
  while (first < value.length && value[first] === 0) first++;
  return first === value.length ? '0' : sign + hex(value.subarray(first));
}

function decodeString(bytes, element) {
  const content = bytes.subarray(element.start, element.end);
  switch (element.tag) {
    case TAG.UTF8:
      return new TextDecoder('utf-8', { fatal: true }).decode(content);
    case TAG.PRINTABLE: case TAG.IA5: case TAG.NUMERIC: case TAG.VISIBLE: case TAG.T61:
      return String.fromCharCode(...content);
    case TAG.BMP: {
      if (content.length % 2) throw new CertificateError('a BMPString has an odd length');
      let out = '';
      for (let i = 0; i < content.length; i += 2) out += String.fromCharCode((content[i] << 8) | content[i + 1]);
      return out;
    }
    case TAG.UNIVERSAL: {
      if (content.length % 4) throw new CertificateError('a UniversalString has a length that is not a multiple of 4');
      let out = '';
      for (let i = 0; i < content.length; i += 4) {
        out += String.fromCodePoint(((content[i] << 24) | (content[i + 1] << 16) | (content[i + 2] << 8) | content[i + 3]) >>> 0);
      }
      return out;
    }
    default:
      return null;
  }
}

// One value of a distinguished name in RFC 4514 form: the special characters escaped with a
// backslash, and values that are not strings as "#" and their DER in hex.
function escapeValue(text) {
  let out = text.replace(/[\\,+"<>;]/g, (c) => `\\${c}`)
    .replace(/[\x00-\x1f\x7f]/g, (c) => `\\${c.charCodeAt(0).toString(16).padStart(2, '0').toUpperCase()}`);
  if (out.startsWith('#') || out.startsWith(' ')) out = `\\${out}`;
  if (out.endsWith(' ') && !out.endsWith('\\ ')) out = `${out.slice(0, -1)}\\ `;
  return out;
}

function readName(bytes, element) {
  if (element.tag !== TAG.SEQUENCE) throw new CertificateError('a name is missing');
  const rdns = [];
  for (const set of children(bytes, element)) {
    if (set.tag !== TAG.SET) throw new CertificateError('a name holds something other than sets');
    const rdn = [];
    for (const pair of children(bytes, set)) {
      const [type, value] = pair.tag === TAG.SEQUENCE ? children(bytes, pair) : [];
      if (!type || !value) throw new CertificateError('a name attribute is incomplete');
      const oid = oidText(bytes, type);
      let text;
      try {
        text = decodeString(bytes, value);
      } catch (e) {
        if (e instanceof CertificateError) throw e;
        throw new CertificateError('a name attribute is not valid UTF-8');
      }
      // A value that is not a string shows as "#" and its whole DER in hex.
      const shown = text === null ? `#${hex(bytes.subarray(value.at, value.end))}` : text;
      rdn.push({ type: ATTRIBUTE_NAMES[oid] ?? oid, oid, value: shown, escaped: text === null ? shown : escapeValue(text) });
    }
    rdns.push(rdn);
  }
  const attributes = rdns.flat().map(({ type, oid, value }) => ({ type, oid, value }));
  // RFC 4514 writes the last RDN first; within an RDN the order is free, and like OpenSSL
  // this writes the last value first too.
  const text = rdns.slice().reverse()
    .map((rdn) => rdn.slice().reverse().map((a) => `${a.type}=${a.escaped}`).join('+'))
    .join(',');
  return { text, attributes };
}

function readTime(bytes, element) {
  const text = String.fromCharCode(...bytes.subarray(element.start, element.end));
  let m;
  if (element.tag === TAG.UTC_TIME && (m = /^(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/.exec(text))) {
    const yy = Number(m[1]);
    m[1] = String(yy < 50 ? 2000 + yy : 1900 + yy);   // RFC 5280: 50 to 99 are 19xx
  } else if (element.tag === TAG.GENERALIZED_TIME && (m = /^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/.exec(text))) {
    // already four digits
  } else {
    throw new CertificateError('a validity time is not in the form RFC 5280 asks for');
  }
  const [, year, month, day, hour, minute, second] = m.map(Number);
  const date = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  if (date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day || hour > 23 || minute > 59 || second > 59) {
    throw new CertificateError('a validity time names no real moment');
  }
  if (year < 100) date.setUTCFullYear(year);   // Date.UTC maps 0-99 to 1900-1999
  return date;
}

function bitLength(bytes, element) {
  let first = element.start;
  while (first < element.end && bytes[first] === 0) first++;
  if (first === element.end) return 0;
  return (element.end - first - 1) * 8 + (32 - Math.clz32(bytes[first]));
}

function readKey(bytes, element) {
  if (element.tag !== TAG.SEQUENCE) throw new CertificateError('the public key is missing');
  const [algorithm, key] = children(bytes, element);
  if (!algorithm || algorithm.tag !== TAG.SEQUENCE || !key || key.tag !== TAG.BIT_STRING) {
    throw new CertificateError('the public key is incomplete');
  }
  const [oidElement, parameters] = children(bytes, algorithm);
  const oid = oidText(bytes, oidElement);
  let name = KEY_ALGORITHMS[oid] ?? oid;
  let bits = null;
  if (name === 'RSA') {
    // BIT STRING: one byte of unused bits (0), then RSAPublicKey { modulus, exponent }.
    const body = { start: key.start + 1, end: key.end };
    const rsa = expect(bytes, body.start, body.end, TAG.SEQUENCE, 'the RSA key');
    const [modulus] = children(bytes, rsa);
    if (!modulus || modulus.tag !== TAG.INTEGER) throw new CertificateError('the RSA modulus is missing');
    bits = bitLength(bytes, modulus);
  } else if (name === 'EC' || name === 'SM2') {
    const curve = parameters && parameters.tag === TAG.OID ? oidText(bytes, parameters) : null;
    if (curve && CURVES[curve]) [name, bits] = CURVES[curve];
    else if (name === 'SM2') bits = 256;
    else if (curve) name = `EC ${curve}`;
  } else if (name === 'Ed25519') {
    bits = 256;
  } else if (name === 'Ed448') {
    bits = 456;
  }
  return { keyAlgorithm: name, keyAlgorithmOid: oid, keyBits: bits };
}

/**
 * The fields a page shows of a DER certificate (bytes, or its Base64 text): `subject` and
 * `issuer` in RFC 4514 form with their `subjectAttributes` / `issuerAttributes`, `commonName`,
 * `serialNumber` (upper-case hex, as the service's queries take it), `notBefore` and
 * `notAfter` (Date), `keyAlgorithm` ('RSA', 'SM2', 'EC P-256', ...) and `keyBits`.
 * Throws CertificateError for bytes that are not a certificate.
 */
export function parseCertificate(input) {
  const bytes = typeof input === 'string' ? base64Bytes(input)
    : input instanceof Uint8Array ? input
    : ArrayBuffer.isView(input) ? new Uint8Array(input.buffer, input.byteOffset, input.byteLength)
    : input instanceof ArrayBuffer ? new Uint8Array(input)
    : null;
  if (!bytes) throw new CertificateError('a certificate is given as bytes or as Base64 text');
  const certificate = expect(bytes, 0, bytes.length, TAG.SEQUENCE, 'the certificate');
  if (certificate.end !== bytes.length) throw new CertificateError('bytes follow the certificate');
  const tbs = expect(bytes, certificate.start, certificate.end, TAG.SEQUENCE, 'the signed part of the certificate');
  const fields = children(bytes, tbs);
  let i = 0;
  if (fields[i]?.tag === TAG.VERSION) i++;
  const [serial, , issuer, validity, subject, key] = fields.slice(i, i + 6);
  if (!key) throw new CertificateError('the certificate lacks fields');
  if (validity.tag !== TAG.SEQUENCE) throw new CertificateError('the validity is missing');
  const [notBefore, notAfter] = children(bytes, validity);
  if (!notBefore || !notAfter) throw new CertificateError('the validity is incomplete');
  const subjectName = readName(bytes, subject);
  const issuerName = readName(bytes, issuer);
  return {
    subject: subjectName.text,
    subjectAttributes: subjectName.attributes,
    issuer: issuerName.text,
    issuerAttributes: issuerName.attributes,
    commonName: subjectName.attributes.filter((a) => a.type === 'CN').pop()?.value ?? '',
    serialNumber: serialText(bytes, serial),
    notBefore: readTime(bytes, notBefore),
    notAfter: readTime(bytes, notAfter),
    ...readKey(bytes, key),
  };
}

function base64Bytes(text) {
  let binary;
  try {
    binary = atob(text);
  } catch {
    throw new CertificateError('the certificate text is not Base64');
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
