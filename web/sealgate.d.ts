// Types of sealgate.js, the page library of the local sealgate signing service.

/** The request key the service ships with (setting "request.key"). */
export declare const DEFAULT_REQUEST_KEY: string;
/** The request mask the service ships with (setting "request.mask"), 64 hex digits. */
export declare const DEFAULT_REQUEST_MASK: string;
/** The ports the service tries, in order: 5376 to 5380. */
export declare const SERVICE_PORTS: readonly number[];

/** Provider types of getProvider. */
export declare const ProviderType: Readonly<{ SKF: 3; PKCS11: 4 }>;
export type ProviderTypeValue = 3 | 4;

/**
 * Flags word of sign and verify: a digest (bits 0-3) or'ed with a form (bits 4-7), markers,
 * and the bits that choose a token maker's own signing call on SKF tokens.
 */
export declare const Flags: Readonly<{
  SHA1: 0; MD2: 1; MD4: 2; MD5: 3; SHA1RSA: 4; SM3: 5; SHA256: 6;
  ATTACHED: 0; DETACHED: 16; BARE: 32;
  IS_FILE: 0x100; SIGN_HASH: 0x200; USE_KEYED_HASH: 0x400;
  MAKER_2000: 0x2000; MAKER_4000: 0x4000; MAKER_8000: 0x8000; MAKER_10000: 0x10000;
}>;

/** Codes the library finds itself, before or instead of a reply. */
export type LibraryCode =
  | 'BAD_ARGUMENT' | 'NOT_SECURE_CONTEXT' | 'LOCAL_NETWORK_DENIED' | 'UNREACHABLE' | 'TIMEOUT'
  | 'TLS_FAILED' | 'REFUSED' | 'NO_REPLY' | 'BAD_REPLY' | 'BAD_CERTIFICATE';

/** What one port answered when Sealgate.find tried it. */
export interface FindAttempt {
  port: number;
  code?: number | LibraryCode;
  message: string;
}

export interface SealgateErrorDetails {
  /** A reply's "code" (a number), or one of the library's own codes. */
  code?: number | LibraryCode;
  /** The name of `code` in SealgateError.codes, when it has one for this command and token. */
  codeName?: string;
  /** The service's reply, for a command that answered with a code other than 0. */
  reply?: SealgateReply;
  /** The helper that failed ('sign', 'getCertList', ...), or "pcode N" / "ccode N". */
  command?: string;
  /** HTTP status of a refused request. */
  status?: number;
  /** Body of a refused or unreadable reply. */
  body?: string;
  /** Node's code for a failed TLS handshake (TLS_FAILED), e.g. 'SELF_SIGNED_CERT_IN_CHAIN'. */
  tlsCode?: string;
  /** From Sealgate.find: the port whose failure the error reports, and what every port answered. */
  port?: number;
  attempts?: FindAttempt[];
  cause?: unknown;
}

export declare class SealgateError extends Error {
  constructor(message: string, details?: SealgateErrorDetails);
  readonly name: 'SealgateError';
  code?: number | LibraryCode;
  codeName?: string;
  reply?: SealgateReply;
  command?: string;
  status?: number;
  body?: string;
  tlsCode?: string;
  port?: number;
  attempts?: FindAttempt[];
  /**
   * Every named code: the service's (NOT_RUN -2, NOT_OFFERED -1, getCertInfo's NO_CERT_INFO 0
   * and CERT_INFO_READ 1, LIBRARY_NOT_LOADED 2, NOT_VERIFIED 3, ENCRYPT_FAILED 4,
   * DECRYPT_FAILED 5, ALREADY_LOADED 6), the SKF results
   * (SAR_...), the PKCS#11 results (CKR_...) and the library's own (text codes).
   */
  static readonly codes: Readonly<Record<string, number | LibraryCode>> & {
    readonly NOT_RUN: -2; readonly NOT_OFFERED: -1; readonly NO_CERT_INFO: 0;
    readonly CERT_INFO_READ: 1; readonly LIBRARY_NOT_LOADED: 2;
    readonly NOT_VERIFIED: 3; readonly ENCRYPT_FAILED: 4; readonly DECRYPT_FAILED: 5;
    readonly ALREADY_LOADED: 6; readonly SAR_FAIL: 0x0A000001;
    readonly BAD_ARGUMENT: 'BAD_ARGUMENT'; readonly NOT_SECURE_CONTEXT: 'NOT_SECURE_CONTEXT';
    readonly LOCAL_NETWORK_DENIED: 'LOCAL_NETWORK_DENIED'; readonly UNREACHABLE: 'UNREACHABLE';
    readonly TIMEOUT: 'TIMEOUT'; readonly TLS_FAILED: 'TLS_FAILED'; readonly REFUSED: 'REFUSED';
    readonly NO_REPLY: 'NO_REPLY';
    readonly BAD_REPLY: 'BAD_REPLY'; readonly BAD_CERTIFICATE: 'BAD_CERTIFICATE';
  };
  /** The name of a reply's code for the helper that got it and the provider's type. */
  static nameOf(code: number, context?: { command?: string; providerType?: number }): string | undefined;
}

/** Thrown by parseCertificate for bytes that are not a DER certificate. */
export declare class CertificateError extends Error {
  readonly name: 'CertificateError';
  readonly code: 'BAD_CERTIFICATE';
}

/** One attribute of a distinguished name. */
export interface NameAttribute {
  /** 'CN', 'O', 'OU', 'C', 'emailAddress', ... or the dotted number of another attribute. */
  type: string;
  oid: string;
  value: string;
}

/** What a page shows of a certificate. */
export interface CertificateFields {
  /** RFC 4514 form, e.g. "CN=Alice,O=Example,C=CN". */
  subject: string;
  subjectAttributes: NameAttribute[];
  issuer: string;
  issuerAttributes: NameAttribute[];
  /** The subject's (last) CN, or ''. */
  commonName: string;
  /** Upper-case hex as the service writes it and its "sn" query takes it. */
  serialNumber: string;
  notBefore: Date;
  notAfter: Date;
  /** 'RSA', 'SM2', 'EC P-256', 'EC P-384', 'EC P-521', 'DSA', 'Ed25519', or a dotted number. */
  keyAlgorithm: string;
  keyAlgorithmOid: string;
  /** The RSA modulus's or the curve's size in bits, or null when not known. */
  keyBits: number | null;
}

export declare function parseCertificate(der: Uint8Array | ArrayBuffer | ArrayBufferView | string): CertificateFields;

/** Texts travel as UTF-8; bytes as they are. */
export type Data = string | Uint8Array | ArrayBuffer | ArrayBufferView;

export interface SealgateOptions {
  port?: number;
  host?: string;
  requestKey?: string;
  requestMask?: string;
  useGet?: boolean;
  session?: string;
  timeoutMs?: number;
}

export interface FindOptions extends Omit<SealgateOptions, 'port'> {
  ports?: number[];
}

/** Any reply: "code" and the command's own members. */
export interface SealgateReply {
  code?: number;
  [member: string]: unknown;
}

export interface VersionReply extends SealgateReply { code: 0; data: string }
export interface ProviderReply extends SealgateReply { code: 0 | 6; pcode: 0; pid: number }

/** An entry of getCertList's list: the service's members and what the library adds. */
export interface CertListEntry extends Partial<CertificateFields> {
  /** The service's "certid": the entry's place in the list. Give the entry, not this, to selectCert. */
  certid: number;
  /** The name the service lists (the CN, converted by the code page). */
  name: string;
  /** The certificate, Base64 of its DER. */
  pub: string;
  pid: number;
  index: number;
  providerType: ProviderTypeValue | undefined;
  /** Why "pub" could not be read; the certificate fields are then absent. */
  certificateError?: string;
}

export interface CertListReply extends SealgateReply { code: 0; certlist: CertListEntry[]; certnumber: number; pcode: 5; pid: number }

export interface CertInfoReply extends SealgateReply {
  /** This command alone answers 1 for success. */
  code: 1; ccode: 0; pid: number;
  certinfo: { c: string; cn: string; e: string; o: string; ou: string; pub: string; sn: string; subject: string };
}
export interface SignReply extends SealgateReply { code: 0; ccode: 1; pid: number; signed: string }
export interface VerifyReply extends SealgateReply { code: 0; ccode: 2; pid: number; verify: 1 }
export interface SignDigestReply extends SealgateReply { code: 0; ccode: 6; pid: number; signed: string }

/** The members getCertList's query takes; the upper-case ones win over their twins. */
export interface CertQuery {
  subject?: string; sn?: string; cn?: string; c?: string; e?: string; o?: string; ou?: string; pub?: string;
  nkeys?: number;
  SN?: string; CN?: string; C?: string; E?: string; O?: string; OU?: string; PUB?: string;
}

export declare class Sealgate {
  constructor(options?: SealgateOptions);
  static find(options?: FindOptions): Promise<Sealgate>;
  readonly url: string;
  port: number;
  host: string;
  useGet: boolean;
  session: string;
  timeoutMs: number;
  /** Sends one envelope as it stands; resolves to the reply whatever its "code". */
  send(envelope: { interfacetype?: number; id?: string | number; data?: unknown }): Promise<SealgateReply>;
  version(): Promise<VersionReply>;
  /** Runs an inner command; rejects with a SealgateError when "code" is not 0. */
  command(sessionId: string | number, data: Record<string, unknown>,
          context?: { command?: string; providerType?: number; success?: number[] }): Promise<SealgateReply>;
  getProvider(name: string, type?: ProviderTypeValue): Promise<ProviderReply>;
  getCertList(pid: number, query?: CertQuery): Promise<CertListReply>;
  /** Selects a list entry; a number is the service's own certid, passed on unchanged. */
  selectCert(pid: number, entry: CertListEntry | number, type?: number): Promise<SealgateReply>;
  getCertInfo(pid: number): Promise<CertInfoReply>;
  sign(pid: number, data: Data, flags?: number): Promise<SignReply>;
  verify(pid: number, signed: string | Uint8Array | ArrayBuffer | ArrayBufferView, flags?: number, msg?: Data): Promise<VerifyReply>;
  /**
   * Signs a document by its digest. `alg`: 'sha256' (the default), 'sha384', 'sha512' or 'sha1'
   * for RSA keys, 'sm3' for SM2 keys. `form` 'cms' (the default): detached signed data with the
   * digest in its signed attributes; 'raw' (RSA keys only): the bare PKCS #1 v1.5 signature over
   * the digest's DigestInfo.
   */
  signDigest(pid: number, digest: Uint8Array | ArrayBuffer | ArrayBufferView,
             options?: { alg?: DigestAlgorithm; form?: DigestSignatureForm }): Promise<SignDigestReply>;
}

export type DigestAlgorithm = 'sha1' | 'sha256' | 'sha384' | 'sha512' | 'sm3';
export type DigestSignatureForm = 'cms' | 'raw';
/** The digest of a text (UTF-8) or bytes: SHA-1 and SHA-2 by WebCrypto, SM3 by the library. */
export declare function digestOf(data: Data, alg?: DigestAlgorithm): Promise<Uint8Array>;

export declare function sealEnvelope(envelopeText: string, requestKey: Uint8Array, requestMask: Uint8Array, rankey?: string): Promise<string>;
export declare function aesEcbEncrypt(key: Uint8Array, data: Uint8Array | ArrayBuffer): Promise<Uint8Array>;
export declare function aesEcbDecrypt(key: Uint8Array, data: Uint8Array | ArrayBuffer): Promise<Uint8Array>;
export declare function toBase64(data: Data): string;
export declare function fromBase64(text: string): Uint8Array;
