// sealgate.js: talks to the local sealgate service from a web page.
//
//   import { Sealgate } from './sealgate.js';
//   const sg = new Sealgate({ port: 5376 });
//   const { data } = await sg.version();
//
// Every call resolves to the service's JSON reply (its "code" is the command's result) and
// rejects with a SealgateError when the service cannot be reached, refuses the request or
// gives no reply. No dependencies; needs fetch and, for encrypted GET, WebCrypto (a secure
// context: an https page, or a page on localhost / 127.0.0.1).

/** The request key and mask the service ships with (settings "request.key" / "request.mask"). */
export const DEFAULT_REQUEST_KEY = 'Sealgate-Request-Key-2.0.0.1/v1#';
export const DEFAULT_REQUEST_MASK = 'fa2c8bf6c2361283bd000f7e3245148e6a01e52dae50252bfe6ed65776f0afe5';
/** The ports the service tries, in order. */
export const SERVICE_PORTS = [5376, 5377, 5378, 5379, 5380];

/** Flags word of sign and verify: digest in bits 0-3, form in bits 4-7. */
export const Flags = Object.freeze({
  SHA1: 0, SM3: 5, SHA256: 6,
  ATTACHED: 0, DETACHED: 16, BARE: 32,
});

export class SealgateError extends Error {
  constructor(message, details = {}) {
    super(message);
    this.name = 'SealgateError';
    Object.assign(this, details);
  }
}

const PRINTABLE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
let callbackCounter = 0;

export class Sealgate {
  /**
   * @param {object} [options]
   * @param {number} [options.port=5376]  the service's port (see Sealgate.find)
   * @param {string} [options.host='127.0.0.1']  '127.0.0.1', '::1' or 'localhost'
   * @param {string} [options.requestKey]  32 printable characters, as in the service's settings
   * @param {string} [options.requestMask]  64 hex digits, as in the service's settings
   * @param {boolean} [options.useGet=false]  send commands encrypted by GET instead of by POST
   * @param {string} [options.session]  the session name ("id") for the helpers; a fresh random
   *   name by default, so that two pages never share a selected certificate by accident
   * @param {number} [options.timeoutMs=60000]  give up on a request after this long
   */
  constructor(options = {}) {
    this.port = options.port ?? SERVICE_PORTS[0];
    this.host = options.host ?? '127.0.0.1';
    this.useGet = Boolean(options.useGet);
    this.session = options.session ?? randomText(16);
    this.timeoutMs = options.timeoutMs ?? 60000;
    this.requestKey = asciiBytes(options.requestKey ?? DEFAULT_REQUEST_KEY);
    this.requestMask = hexBytes(options.requestMask ?? DEFAULT_REQUEST_MASK);
    if (this.requestKey.length !== 32) throw new SealgateError('the request key must be 32 characters');
    if (this.requestMask.length !== 32) throw new SealgateError('the request mask must be 64 hex digits');
  }

  /** Asks each port in turn for the version; resolves to a Sealgate on the first that answers. */
  static async find(options = {}) {
    for (const port of options.ports ?? SERVICE_PORTS) {
      const sg = new Sealgate({ ...options, port });
      try {
        await sg.version();
        return sg;
      } catch {
        // not this port
      }
    }
    throw new SealgateError('the sealgate service does not answer on any port');
  }

  get url() {
    const host = this.host.includes(':') ? `[${this.host}]` : this.host;
    return `https://${host}:${this.port}/`;
  }

  /** Sends one envelope as it stands; resolves to the reply object. */
  async send(envelope) {
    const text = JSON.stringify(envelope);
    return this.useGet ? this.#get(text) : this.#post(text);
  }

  /** The version query: {"code":0,"data":"2.0.0.1 ..."}. */
  version() {
    return this.send({ interfacetype: 1 });
  }

  /** Runs the inner command `data` in the session named `sessionId`. */
  command(sessionId, data) {
    return this.send({ interfacetype: 0, id: String(sessionId), data });
  }

  // The usual sequence, in this object's session. `pid` is the provider id that
  // getProvider answered.

  /** Loads a token library: type 3 an SKF library, 4 a PKCS#11 module. Reply "pid". */
  getProvider(name, type = 3) {
    return this.command(this.session, { pcode: 0, name, type });
  }

  /** Lists certificates matching `query` ({cn, o, ou, sn, ...}). Reply "certlist", "certnumber". */
  getCertList(pid, query = {}) {
    return this.command(this.session, { pcode: 5, pid, query });
  }

  /** Selects the certificate `certid` of a list for the certificate commands. */
  selectCert(pid, certid, type = 1) {
    return this.command(this.session, { pcode: 6, pid, type, certid });
  }

  /** Details of the selected certificate. Reply "certinfo" {c, cn, e, o, ou, pub, sn, subject}. */
  getCertInfo(pid) {
    return this.command(this.session, { ccode: 0, pid });
  }

  /** Signs `data` (text, sent as UTF-8, or bytes) with the selected certificate. Reply "signed" (Base64). */
  sign(pid, data, flags = 0) {
    return this.command(this.session, { ccode: 1, pid, sign: toBase64(data), flags });
  }

  /**
   * Verifies `signed` (Base64, as sign answered it) with the selected certificate; `msg` is the
   * signed data for detached and bare signatures. Reply "verify": 1 valid, 0 not.
   */
  verify(pid, signed, flags = 0, msg = undefined) {
    const data = { ccode: 2, pid, signed, flags };
    if (msg !== undefined) data.msg = toBase64(msg);
    return this.command(this.session, data);
  }

  async #post(text) {
    // text/plain keeps this a simple request: the service refuses preflights.
    const body = await this.#fetch(this.url, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: text,
    });
    return parseReply(body);
  }

  // The reply is fetched and its callback wrapper taken off, rather than loaded into a
  // script element: the service allows any origin to read it, and this way the reply is
  // parsed as data and never run as code in the page.
  async #get(text) {
    const str = await sealEnvelope(text, this.requestKey, this.requestMask);
    const callback = `sealgate_cb${++callbackCounter}_${randomText(8)}`;
    const url = `${this.url}?jsoncallback=${callback}&str=${encodeURIComponent(str)}`;
    const body = await this.#fetch(url, { method: 'GET' });
    if (!body.startsWith(`${callback}(`) || !body.endsWith(')')) {
      throw new SealgateError('the reply is not wrapped in the callback', { body });
    }
    return parseReply(body.slice(callback.length + 1, -1));
  }

  async #fetch(url, init) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), this.timeoutMs);
    let response;
    try {
      response = await fetch(url, { ...init, mode: 'cors', credentials: 'omit', cache: 'no-store', signal: abort.signal });
      const body = await response.text();
      if (!response.ok) {
        throw new SealgateError(`the service refused the request (HTTP ${response.status})`, { status: response.status, body });
      }
      return body;
    } catch (e) {
      if (e instanceof SealgateError) throw e;
      // The browser tells no more: the service is not running there, or its
      // certificate authority (sealgate-ca.pem) is not trusted yet.
      throw new SealgateError(`the sealgate service cannot be reached at ${this.url} (is it running, and is ` +
                              `its certificate authority trusted?): ${e.message}`, { cause: e });
    } finally {
      clearTimeout(timer);
    }
  }
}

function parseReply(text) {
  // An empty reply means the service could not read the command: for an encrypted GET,
  // most likely a request key or mask that differs from the service's settings.
  if (text === '') throw new SealgateError('the service gave no reply to the command', { body: text });
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new SealgateError('the reply is not JSON', { body: text });
  }
}

/**
 * Builds the JSON text {"rankey","datab","datac"} that carries `envelopeText` encrypted.
 * `rankey` may be given for tests; otherwise 32 fresh random characters.
 */
export async function sealEnvelope(envelopeText, requestKey, requestMask, rankey = randomText(32)) {
  const random = asciiBytes(rankey);
  // Proof key: the first 32 characters of Base64(first 32 bytes of D(rankey, request key)).
  const opened = await aesEcbDecrypt(requestKey, random);
  const proofKey = asciiBytes(toBase64(opened.subarray(0, 32)).slice(0, 32));
  const datab = toBase64(await aesEcbEncrypt(proofKey, random));
  // Message key: rankey XOR mask; the envelope is filled with blanks to whole blocks.
  const messageKey = new Uint8Array(32);
  for (let i = 0; i < 32; i++) messageKey[i] = random[i] ^ requestMask[i];
  const plain = new TextEncoder().encode(envelopeText);
  const filled = new Uint8Array(Math.ceil(plain.length / 16) * 16).fill(0x20);
  filled.set(plain);
  const datac = toBase64(await aesEcbEncrypt(messageKey, filled));
  return JSON.stringify({ rankey, datab, datac });
}

// AES-256-ECB from WebCrypto's AES-CBC, one block at a time (WebCrypto has no ECB).
// Encryption of a block P: the first block of CBC(P) with a zero IV is E(P).

/** AES-ECB encryption of whole 16-byte blocks (no padding). */
export async function aesEcbEncrypt(keyBytes, data) {
  const key = await importAesKey(keyBytes);
  return ecbBlocks(data, (block) => encryptBlock(key, block));
}

/** AES-ECB decryption of whole 16-byte blocks (no padding removed). */
export async function aesEcbDecrypt(keyBytes, data) {
  const key = await importAesKey(keyBytes);
  return ecbBlocks(data, (block) => decryptBlock(key, block));
}

const ZERO_IV = new Uint8Array(16);

function importAesKey(keyBytes) {
  return crypto.subtle.importKey('raw', keyBytes, 'AES-CBC', false, ['encrypt', 'decrypt']);
}

async function encryptBlock(key, block) {
  const out = await crypto.subtle.encrypt({ name: 'AES-CBC', iv: ZERO_IV }, key, block);
  return new Uint8Array(out, 0, 16);
}

// Decryption of a block C: CBC-decrypting C || E(0x10*16 XOR C) with a zero IV gives
// D(C) followed by a whole block of padding 0x10, which WebCrypto checks and removes.
async function decryptBlock(key, block) {
  const pad = new Uint8Array(16);
  for (let i = 0; i < 16; i++) pad[i] = 0x10 ^ block[i];
  const tail = await encryptBlock(key, pad);
  const both = new Uint8Array(32);
  both.set(block);
  both.set(tail, 16);
  return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-CBC', iv: ZERO_IV }, key, both));
}

async function ecbBlocks(data, perBlock) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length % 16 !== 0) throw new SealgateError('AES-ECB needs whole 16-byte blocks');
  const jobs = [];
  for (let at = 0; at < bytes.length; at += 16) jobs.push(perBlock(bytes.slice(at, at + 16)));
  const out = new Uint8Array(bytes.length);
  (await Promise.all(jobs)).forEach((block, i) => out.set(block, i * 16));
  return out;
}

/** Base64 of text (as UTF-8) or bytes (Uint8Array, ArrayBuffer). */
export function toBase64(data) {
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data)
    : data instanceof Uint8Array ? data : new Uint8Array(data);
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

/** Bytes of a Base64 text. */
export function fromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function asciiBytes(text) {
  return new TextEncoder().encode(text);
}

function hexBytes(hex) {
  if (!/^([0-9a-fA-F]{2})*$/.test(hex)) return new Uint8Array(0);
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

// Letters and digits from the system's random source, without modulo bias.
function randomText(length) {
  let out = '';
  while (out.length < length) {
    for (const b of crypto.getRandomValues(new Uint8Array(length))) {
      if (b < 248 && out.length < length) out += PRINTABLE[b % 62];
    }
  }
  return out;
}
