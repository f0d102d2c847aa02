// sealgate.js: talks to the local sealgate service from a web page.
//
//   import { Sealgate, Flags } from './sealgate.js';
//   const sg = await Sealgate.find();
//   const { pid } = await sg.getProvider('/opt/maker/libskf.so', 3);
//   const { certlist } = await sg.getCertList(pid);
//   await sg.selectCert(pid, certlist[0]);
//   const { signed } = await sg.sign(pid, 'text', Flags.SHA1 | Flags.ATTACHED);
//
// Every command resolves to the service's JSON reply when its "code" is 0 and rejects with a
// SealgateError otherwise (getProvider also resolves for 6, a library this session already
// loaded). Arguments are checked before anything is sent. No dependencies; needs fetch and,
// for encrypted GET, WebCrypto (a secure context: an https page, or one on localhost).

import { parseCertificate, CertificateError } from './x509.js';
import { SKF_CODES, PKCS11_CODES } from './codes.js';
import { sm3 } from './sm3.js';

export { parseCertificate, CertificateError };

/** The request key and mask the service ships with (settings "request.key" / "request.mask"). */
export const DEFAULT_REQUEST_KEY = 'Sealgate-Request-Key-2.0.0.1/v1#';
export const DEFAULT_REQUEST_MASK = 'fa2c8bf6c2361283bd000f7e3245148e6a01e52dae50252bfe6ed65776f0afe5';
/** The ports the service tries, in order. */
export const SERVICE_PORTS = [5376, 5377, 5378, 5379, 5380];

/** Provider types of getProvider. */
export const ProviderType = Object.freeze({ SKF: 3, PKCS11: 4 });

/**
 * Flags word of sign and verify: digest in bits 0-3, form in bits 4-7, then markers, and
 * four bits that choose a token maker's own signing call on SKF tokens.
 */
export const Flags = Object.freeze({
  SHA1: 0, MD2: 1, MD4: 2, MD5: 3, SHA1RSA: 4, SM3: 5, SHA256: 6,
  ATTACHED: 0, DETACHED: 16, BARE: 32,
  IS_FILE: 0x100, SIGN_HASH: 0x200, USE_KEYED_HASH: 0x400,
  MAKER_2000: 0x2000, MAKER_4000: 0x4000, MAKER_8000: 0x8000, MAKER_10000: 0x10000,
});
const DIGEST_MASK = 0x0f;
const FORM_MASK = 0xf0;
const KNOWN_FORMS = [0, 16, 32];
const MARKER_BITS = 0x100 | 0x200 | 0x400 | 0x2000 | 0x4000 | 0x8000 | 0x10000;

// Results of the service's own layers. The small numbers mean something only for the command
// that answers them (2 and 6 for getProvider, 3 verify, 4 encrypt, 5 decrypt), and getCertInfo
// alone answers 1 for success and 0 for failure.
const SERVICE_CODES = {
  NOT_RUN: -2, NOT_OFFERED: -1, NO_CERT_INFO: 0, CERT_INFO_READ: 1, LIBRARY_NOT_LOADED: 2,
  NOT_VERIFIED: 3, ENCRYPT_FAILED: 4, DECRYPT_FAILED: 5, ALREADY_LOADED: 6,
};
// Failures the library finds itself, before or instead of a reply.
const LIBRARY_CODES = {
  BAD_ARGUMENT: 'BAD_ARGUMENT', NOT_SECURE_CONTEXT: 'NOT_SECURE_CONTEXT',
  LOCAL_NETWORK_DENIED: 'LOCAL_NETWORK_DENIED', UNREACHABLE: 'UNREACHABLE', TIMEOUT: 'TIMEOUT',
  TLS_FAILED: 'TLS_FAILED', REFUSED: 'REFUSED', NO_REPLY: 'NO_REPLY', BAD_REPLY: 'BAD_REPLY', BAD_CERTIFICATE: 'BAD_CERTIFICATE',
};

const PLAIN = {
  NOT_RUN: 'the service did not run the command: a member is missing or of the wrong type, the ' +
           'provider id is not one this session loaded, or no certificate is selected',
  NOT_OFFERED: 'the command is not offered for this kind of token',
  NO_CERT_INFO: 'the details of the selected certificate could not be read',
  LIBRARY_NOT_LOADED: 'the token library could not be loaded, or it finds no token',
  NOT_VERIFIED: 'the signature does not verify',
  ENCRYPT_FAILED: 'the data could not be encrypted',
  DECRYPT_FAILED: 'the data could not be decrypted',
  SAR_PIN_INCORRECT: 'the PIN is wrong', CKR_PIN_INCORRECT: 'the PIN is wrong',
  SAR_PIN_LOCKED: 'the PIN is locked', CKR_PIN_LOCKED: 'the PIN is locked',
  SAR_DEVICE_REMOVED: 'the token was removed', CKR_DEVICE_REMOVED: 'the token was removed',
  CKR_TOKEN_NOT_PRESENT: 'no token is plugged in',
  SAR_CERTNOTFOUNTERR: 'the token holds no such certificate',
  SAR_USER_NOT_LOGGED_IN: 'the token needs its PIN first', CKR_USER_NOT_LOGGED_IN: 'the token needs its PIN first',
};

export class SealgateError extends Error {
  /**
   * @param {string} message  what went wrong, in plain words
   * @param {object} [details]  `code` (a number from the service, or one of the library's own
   *   names), `codeName`, `reply` (the service's reply), `command`, `status`, `body`, `cause`
   */
  constructor(message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'SealgateError';
    const { cause, ...rest } = details;
    Object.assign(this, rest);
    if (this.codeName === undefined && typeof this.code === 'string') this.codeName = this.code;
  }

  /**
   * The name of a reply's code for the command that answered it: `command` is the helper's
   * name ('getProvider', 'verify', ...) and `providerType` 3 or 4 when known.
   */
  static nameOf(code, { command, providerType } = {}) {
    if (code === -2) return 'NOT_RUN';
    if (code === -1) return 'NOT_OFFERED';
    if (command === 'getProvider' && (code === 2 || code === 6)) return code === 2 ? 'LIBRARY_NOT_LOADED' : 'ALREADY_LOADED';
    if (command === 'getCertInfo' && (code === 0 || code === 1)) return code === 0 ? 'NO_CERT_INFO' : 'CERT_INFO_READ';
    if (command === 'verify' && code === 3) return 'NOT_VERIFIED';
    if (command === 'encrypt' && code === 4) return 'ENCRYPT_FAILED';
    if (command === 'decrypt' && code === 5) return 'DECRYPT_FAILED';
    if (code >= 0x0A000000 && code <= 0x0AFFFFFF) return SKF_BY_CODE.get(code);
    if (providerType === ProviderType.PKCS11) return PKCS11_BY_CODE.get(code);
    return undefined;
  }
}

/** Names of every code a SealgateError may carry. */
SealgateError.codes = Object.freeze({ ...SERVICE_CODES, ...SKF_CODES, ...PKCS11_CODES, ...LIBRARY_CODES });
const SKF_BY_CODE = new Map(Object.entries(SKF_CODES).map(([name, code]) => [code, name]));
const PKCS11_BY_CODE = new Map(Object.entries(PKCS11_CODES).map(([name, code]) => [code, name]));

function argumentError(message) {
  return new SealgateError(message, { code: LIBRARY_CODES.BAD_ARGUMENT });
}

const PRINTABLE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const QUERY_MEMBERS = ['subject', 'sn', 'cn', 'c', 'e', 'o', 'ou', 'nkeys', 'pub', 'SN', 'CN', 'C', 'E', 'O', 'OU', 'PUB'];
let callbackCounter = 0;

export class Sealgate {
  // Provider type by pid, as this object's getProvider calls learnt them.
  #providerTypes = new Map();
  // The entries of the latest list of each pid: an older list's numbers may have moved.
  #latestLists = new Map();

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
    if (!Number.isInteger(this.port) || this.port < 1 || this.port > 65535) throw argumentError('the port must be a number from 1 to 65535');
    if (this.requestKey.length !== 32) throw argumentError('the request key must be 32 characters');
    if (this.requestMask.length !== 32) throw argumentError('the request mask must be 64 hex digits');
  }

  /**
   * Asks each port in turn for the version; resolves to a Sealgate on the first that answers.
   * When none answers, rejects with the most telling failure over all ports: not a secure
   * context or Local Network Access denied at once; else a port that answered but refused or
   * gave no usable reply, before one whose TLS handshake failed (Node tells a certificate it
   * does not trust), before a timeout, before nothing answering. The error's `port` is that
   * port, `attempts` says what each port answered, and its message names them all.
   */
  static async find(options = {}) {
    const ports = options.ports ?? SERVICE_PORTS;
    const attempts = [];
    for (const port of ports) {
      const sg = new Sealgate({ ...options, port });
      try {
        await sg.version();
        return sg;
      } catch (e) {
        if (e.code === LIBRARY_CODES.NOT_SECURE_CONTEXT || e.code === LIBRARY_CODES.LOCAL_NETWORK_DENIED) throw e;
        attempts.push({ port, error: e });
      }
    }
    const best = attempts.reduce((a, b) => (findRank(b.error) > findRank(a.error) ? b : a));
    const each = attempts.map(({ port, error }) => `${port}: ${portSummary(error)}`).join('; ');
    const message = best.error.code === LIBRARY_CODES.UNREACHABLE
      ? `The sealgate service does not answer on ${ports.length === 1 ? 'port' : 'ports'} ${ports.join(', ')}. ` +
        'Check that it is running and that its certificate authority (sealgate-ca.pem) is trusted by this ' +
        `browser. (${each})`
      : `The sealgate service could not be used on port ${best.port}: ${best.error.message} (${each})`;
    const { status, body, tlsCode } = best.error;
    throw new SealgateError(message, {
      code: best.error.code, port: best.port, status, body, tlsCode, cause: best.error,
      attempts: attempts.map(({ port, error }) => ({ port, code: error.code, message: error.message })),
    });
  }

  get url() {
    const host = this.host.includes(':') ? `[${this.host}]` : this.host;
    return `https://${host}:${this.port}/`;
  }

  /** Sends one envelope as it stands; resolves to the reply object whatever its "code". */
  async send(envelope) {
    const text = JSON.stringify(envelope);
    return this.useGet ? this.#get(text) : this.#post(text);
  }

  /** The version query: {"code":0,"data":"2.0.0.1 ..."}. */
  version() {
    return this.send({ interfacetype: 1 });
  }

  /**
   * Runs the inner command `data` in the session named `sessionId`; rejects with a
   * SealgateError when the reply's "code" is not 0 (or, when `context.success` lists the
   * codes that mean success, not one of those).
   */
  async command(sessionId, data, context = {}) {
    const reply = await this.send({ interfacetype: 0, id: String(sessionId), data });
    const code = reply?.code;
    if (code === undefined || (context.success ?? [0]).includes(code)) return reply;
    const command = context.command ?? (data.pcode !== undefined ? `pcode ${data.pcode}` : `ccode ${data.ccode}`);
    const codeName = SealgateError.nameOf(code, { command: context.command, providerType: context.providerType });
    const hexCode = code > 0xffff ? ` (0x${code.toString(16).toUpperCase().padStart(8, '0')})` : '';
    const why = PLAIN[codeName] ? `: ${PLAIN[codeName]}` : '';
    throw new SealgateError(`${command} failed with code ${codeName ?? code}${hexCode}${why}`,
                            { code, codeName, reply, command });
  }

  // The usual sequence, in this object's session. `pid` is the provider id that
  // getProvider answered.

  /**
   * Loads a token library: type 3 an SKF library, 4 a PKCS#11 module. Reply "pid"; "code" 6
   * (ALREADY_LOADED: this session had it, and it was reset) also resolves.
   */
  async getProvider(name, type = ProviderType.SKF) {
    if (typeof name !== 'string' || name === '') throw argumentError('getProvider needs the token library\'s file name or path');
    if (type !== ProviderType.SKF && type !== ProviderType.PKCS11) throw argumentError('the provider type is 3 (SKF) or 4 (PKCS#11)');
    const reply = await this.command(this.session, { pcode: 0, name, type },
                                     { command: 'getProvider', success: [0, SERVICE_CODES.ALREADY_LOADED] });
    if (Number.isInteger(reply.pid) && !this.#providerTypes.has(reply.pid)) this.#providerTypes.set(reply.pid, type);
    return reply;
  }

  /**
   * Lists certificates matching `query` ({cn, o, ou, sn, ...}). Reply "certlist" (always an
   * array here) and "certnumber". Each entry keeps the service's "certid", "name" and "pub"
   * and gains `pid`, `index` (its place in the list), `providerType` and what the certificate
   * says: `subject`, `issuer`, `commonName`, `serialNumber`, `notBefore`, `notAfter`,
   * `keyAlgorithm`, `keyBits` (or `certificateError` when "pub" does not parse).
   */
  async getCertList(pid, query = {}) {
    checkPid(pid);
    checkQuery(query);
    const providerType = this.#providerTypes.get(pid);
    const reply = await this.command(this.session, { pcode: 5, pid, query }, { command: 'getCertList', providerType });
    reply.certlist = (reply.certlist ?? []).map((entry, index) => enrich(entry, { pid, index, providerType }));
    this.#latestLists.set(pid, new Set(reply.certlist));
    return reply;
  }

  /**
   * Selects a certificate for the certificate commands. `entry` is an entry of getCertList's
   * list; the library turns its place in the list into the number the service expects for
   * the provider's type. A number is passed on unchanged as the service's own "certid".
   */
  async selectCert(pid, entry, type = 1) {
    checkPid(pid);
    if (!Number.isInteger(type)) throw argumentError('the selection type must be an integer');
    let certid;
    let providerType = this.#providerTypes.get(pid);
    if (Number.isInteger(entry)) {
      certid = entry;
    } else if (entry && typeof entry === 'object' && Number.isInteger(entry.index)) {
      if (entry.pid !== pid) throw argumentError(`the entry comes from provider ${entry.pid}'s list, not ${pid}'s`);
      const latest = this.#latestLists.get(pid);
      if (latest && !latest.has(entry)) throw argumentError('the entry comes from an older certificate list; list again and pick from the new one');
      providerType = entry.providerType ?? providerType;
      if (providerType === undefined) throw argumentError('the provider type is unknown: load the library with getProvider of this object');
      certid = serviceCertId(providerType, entry.index);
    } else {
      throw argumentError('selectCert takes an entry of getCertList\'s list (or the service\'s certid)');
    }
    return this.command(this.session, { pcode: 6, pid, type, certid }, { command: 'selectCert', providerType });
  }

  /**
   * Details of the selected certificate. Reply "certinfo" {c, cn, e, o, ou, pub, sn, subject};
   * this command's "code" is 1 when the details were read (0 rejects, as NO_CERT_INFO).
   */
  async getCertInfo(pid) {
    checkPid(pid);
    return this.command(this.session, { ccode: 0, pid },
                        { command: 'getCertInfo', providerType: this.#providerTypes.get(pid), success: [SERVICE_CODES.CERT_INFO_READ] });
  }

  /** Signs `data` (text, sent as UTF-8, or bytes) with the selected certificate. Reply "signed" (Base64). */
  async sign(pid, data, flags = Flags.SHA1 | Flags.ATTACHED) {
    checkPid(pid);
    checkFlags(flags);
    const sign = dataBase64(data, 'the data to sign');
    if (sign === '') throw argumentError('there is nothing to sign');
    return this.command(this.session, { ccode: 1, pid, sign, flags }, { command: 'sign', providerType: this.#providerTypes.get(pid) });
  }

  /**
   * Verifies `signed` (Base64, as sign answered it, or bytes) with the selected certificate;
   * `msg` is the signed data for detached and bare signatures. Resolves with "verify" 1;
   * a signature that does not verify rejects with NOT_VERIFIED (3).
   */
  async verify(pid, signed, flags = Flags.SHA1 | Flags.ATTACHED, msg = undefined) {
    checkPid(pid);
    checkFlags(flags);
    const data = { ccode: 2, pid, signed: typeof signed === 'string' ? checkBase64(signed) : dataBase64(signed, 'the signature'), flags };
    if (msg !== undefined) data.msg = dataBase64(msg, 'the signed data');
    return this.command(this.session, data, { command: 'verify', providerType: this.#providerTypes.get(pid) });
  }

  /**
   * Signs a document by its `digest` (bytes, as digestOf gives them), so the document itself
   * never travels. `alg` names the digest: 'sha256', 'sha384', 'sha512' or 'sha1' for RSA keys,
   * 'sm3' for SM2 keys. `form` 'cms' (the default): the service answers detached signed data
   * ("signed", Base64) whose signed attributes carry the digest. `form` 'raw' (RSA keys only):
   * the bare PKCS #1 v1.5 signature over the digest's DigestInfo.
   */
  async signDigest(pid, digest, { alg = 'sha256', form = undefined } = {}) {
    checkPid(pid);
    const size = DIGEST_SIZES[alg];
    if (size === undefined) throw argumentError(`the digest "${alg}" is not one the service takes (${Object.keys(DIGEST_SIZES).join(', ')})`);
    if (!(digest instanceof ArrayBuffer || ArrayBuffer.isView(digest)) || digest.byteLength !== size) {
      throw argumentError(`the digest must be the ${size} bytes of ${alg}`);
    }
    if (form !== undefined && !DIGEST_FORMS.includes(form)) throw argumentError(`the form "${form}" is not offered (${DIGEST_FORMS.join(', ')})`);
    const data = { ccode: 6, pid, digest: toBase64(digest), alg };
    if (form !== undefined) data.form = form;
    return this.command(this.session, data, { command: 'signDigest', providerType: this.#providerTypes.get(pid) });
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
    if (!globalThis.crypto?.subtle) throw notSecureContext();
    const str = await sealEnvelope(text, this.requestKey, this.requestMask);
    const callback = `sealgate_cb${++callbackCounter}_${randomText(8)}`;
    const url = `${this.url}?jsoncallback=${callback}&str=${encodeURIComponent(str)}`;
    const body = await this.#fetch(url, { method: 'GET' });
    if (!body.startsWith(`${callback}(`) || !body.endsWith(')')) {
      throw new SealgateError('the reply is not wrapped in the callback', { code: LIBRARY_CODES.BAD_REPLY, body });
    }
    return parseReply(body.slice(callback.length + 1, -1));
  }

  async #fetch(url, init) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), this.timeoutMs);
    let response;
    try {
      response = await fetch(url, { ...init, mode: 'cors', credentials: 'omit', cache: 'no-store', signal: abort.signal });
    } catch (e) {
      if (abort.signal.aborted) {
        throw new SealgateError(`The sealgate service at ${this.url} gave no answer within ${this.timeoutMs} ms.`,
                                { code: LIBRARY_CODES.TIMEOUT, cause: e });
      }
      throw await unreachable(this.url, e);
    } finally {
      clearTimeout(timer);
    }
    const body = await response.text();
    if (!response.ok) {
      throw new SealgateError(`the service refused the request (HTTP ${response.status})`,
                              { code: LIBRARY_CODES.REFUSED, status: response.status, body });
    }
    return body;
  }
}

function notSecureContext() {
  return new SealgateError('This page is not a secure context, so the browser lets it neither use WebCrypto nor ' +
                           'reach the sealgate service on this computer. Open the page over https (or from ' +
                           'localhost).', { code: LIBRARY_CODES.NOT_SECURE_CONTEXT });
}

// How much a failure of find() tells: a port that answered beats one whose TLS failed, which
// beats a timeout, which beats nothing at all.
function findRank(error) {
  switch (error.code) {
    case LIBRARY_CODES.REFUSED: case LIBRARY_CODES.NO_REPLY: case LIBRARY_CODES.BAD_REPLY: return 4;
    case LIBRARY_CODES.TLS_FAILED: return 3;
    case LIBRARY_CODES.TIMEOUT: return 2;
    case LIBRARY_CODES.UNREACHABLE: return 1;
    default: return 4;   // a reply with a code of its own: the service answered
  }
}

// What one port answered, in a few words.
function portSummary(error) {
  switch (error.code) {
    case LIBRARY_CODES.REFUSED: return `refused the request (HTTP ${error.status})`;
    case LIBRARY_CODES.NO_REPLY: case LIBRARY_CODES.BAD_REPLY: return 'answered, but not as the service does';
    case LIBRARY_CODES.TLS_FAILED: return `TLS failed (${error.tlsCode})`;
    case LIBRARY_CODES.TIMEOUT: return 'no answer in time';
    default: return networkCode(error.cause) === 'ECONNREFUSED' ? 'nothing listens' : 'cannot be reached';
  }
}

// The code Node gives a failed connection (the fetch error's cause, or its cause's cause).
function networkCode(error) {
  for (let e = error, depth = 0; e && depth < 4; e = e.cause, depth++) {
    if (typeof e.code === 'string') return e.code;
  }
  return undefined;
}

// Node's codes for a certificate it does not accept; browsers give no such detail.
const TLS_CODES = /^(ERR_TLS_|ERR_SSL_|UNABLE_TO_|SELF_SIGNED_|DEPTH_ZERO_|CERT_|HOSTNAME_MISMATCH)/;

// A fetch that failed tells a browser page nothing more; what it can tell apart is whether it is
// a secure context and whether the person blocked Local Network Access for this site. Under
// Node the cause also says whether the TLS handshake failed or nothing listens.
async function unreachable(url, cause) {
  if (globalThis.isSecureContext === false) {
    const e = notSecureContext();
    e.cause = cause;
    return e;
  }
  if (await localNetworkDenied()) {
    return new SealgateError('The browser blocks this site from connecting to programs on this computer (Local ' +
                             'Network Access is set to Block). Allow it in the site settings (the icon left of the ' +
                             'address), then reload the page.', { code: LIBRARY_CODES.LOCAL_NETWORK_DENIED, cause });
  }
  const code = networkCode(cause);
  if (code && TLS_CODES.test(code)) {
    return new SealgateError(`The sealgate service at ${url} answered, but the TLS connection failed (${code}): ` +
                             'its certificate authority (sealgate-ca.pem) is not trusted here. Under Node, start ' +
                             'with NODE_EXTRA_CA_CERTS naming that file.',
                             { code: LIBRARY_CODES.TLS_FAILED, tlsCode: code, cause });
  }
  return new SealgateError(`The sealgate service cannot be reached at ${url}. Check that it is running and that ` +
                           'its certificate authority (sealgate-ca.pem) is trusted by this browser.',
                           { code: LIBRARY_CODES.UNREACHABLE, cause });
}

// Chrome asks under 'local-network-access'; later versions also split out 'loopback-network'
// (the addresses of this computer). A browser without them throws, which means "not denied".
async function localNetworkDenied() {
  if (!globalThis.navigator?.permissions?.query) return false;
  for (const name of ['local-network-access', 'loopback-network']) {
    try {
      if ((await navigator.permissions.query({ name })).state === 'denied') return true;
    } catch {
      // not a permission this browser knows
    }
  }
  return false;
}

// The number the service's selectCert takes for the list entry at `index`. PKCS#11 counts
// from 0 like the list; SKF takes 0 (or 1) for the first, then 2 for the second, 3 for the
// third and so on.
function serviceCertId(providerType, index) {
  if (providerType === ProviderType.SKF) return index === 0 ? 0 : index + 1;
  return index;
}

function enrich(entry, { pid, index, providerType }) {
  const out = { ...entry, pid, index, providerType };
  try {
    Object.assign(out, parseCertificate(entry.pub ?? ''));
  } catch (e) {
    out.certificateError = e.message;
  }
  return out;
}

function checkPid(pid) {
  if (!Number.isInteger(pid) || pid < 0) throw argumentError(`the provider id must be the number getProvider answered, not ${JSON.stringify(pid)}`);
}

function checkFlags(flags) {
  if (!Number.isInteger(flags) || flags < 0) throw argumentError('the flags must be a whole number (see Flags)');
  const digest = flags & DIGEST_MASK;
  if (digest > Flags.SHA256) throw argumentError(`the flags name no known digest (${digest})`);
  if (!KNOWN_FORMS.includes(flags & FORM_MASK)) throw argumentError(`the flags name no known form (${flags & FORM_MASK})`);
  const unknown = flags & ~(DIGEST_MASK | FORM_MASK | MARKER_BITS);
  if (unknown) throw argumentError(`the flags carry unknown bits (0x${unknown.toString(16)})`);
}

function checkQuery(query) {
  if (!query || typeof query !== 'object' || Array.isArray(query)) throw argumentError('the query must be an object such as { cn: "Alice" }');
  for (const [name, value] of Object.entries(query)) {
    // The service ignores members it does not know, which would list every certificate.
    if (!QUERY_MEMBERS.includes(name)) throw argumentError(`the query member "${name}" is not one the service knows (${QUERY_MEMBERS.join(', ')})`);
    if (name === 'nkeys' ? !Number.isInteger(value) : typeof value !== 'string') {
      throw argumentError(`the query member "${name}" must be ${name === 'nkeys' ? 'an integer' : 'a text'}`);
    }
  }
}

// The digests signDigest and digestOf take, and their lengths in bytes.
const DIGEST_SIZES = Object.freeze({ sha1: 20, sha256: 32, sha384: 48, sha512: 64, sm3: 32 });
// The forms signDigest answers: detached signed data, or the bare signature (RSA keys).
const DIGEST_FORMS = Object.freeze(['cms', 'raw']);
const WEBCRYPTO_DIGESTS = Object.freeze({ sha1: 'SHA-1', sha256: 'SHA-256', sha384: 'SHA-384', sha512: 'SHA-512' });

/**
 * The digest of `data` (text, as UTF-8, or bytes) for signDigest: SHA-1 and SHA-2 by WebCrypto,
 * SM3 (which WebCrypto lacks) by this library. Resolves with the digest's bytes.
 */
export async function digestOf(data, alg = 'sha256') {
  if (DIGEST_SIZES[alg] === undefined) throw argumentError(`the digest "${alg}" is not one the service takes (${Object.keys(DIGEST_SIZES).join(', ')})`);
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
  if (!(bytes instanceof ArrayBuffer || ArrayBuffer.isView(bytes))) {
    throw argumentError(`the data to hash must be a text or bytes (Uint8Array, ArrayBuffer), not ${data === null ? 'null' : typeof data}`);
  }
  if (alg === 'sm3') return sm3(bytes);
  return new Uint8Array(await globalThis.crypto.subtle.digest(WEBCRYPTO_DIGESTS[alg], bytes));
}

function dataBase64(data, what) {
  if (typeof data === 'string' || data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return toBase64(data);
  throw argumentError(`${what} must be a text or bytes (Uint8Array, ArrayBuffer), not ${data === null ? 'null' : typeof data}`);
}

function checkBase64(text) {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw argumentError('the signature text is not Base64');
  return text;
}

function parseReply(text) {
  // An empty reply means the service could not read the command: for an encrypted GET,
  // most likely a request key or mask that differs from the service's settings.
  if (text === '') throw new SealgateError('the service gave no reply to the command', { code: LIBRARY_CODES.NO_REPLY, body: text });
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new SealgateError('the reply is not JSON', { code: LIBRARY_CODES.BAD_REPLY, body: text });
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
    : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
    : new Uint8Array(data);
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
