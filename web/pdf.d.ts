// Types of pdf.js (sealgate-web/pdf): PDF signatures made in the page. Needs pdf-lib installed.
import type { Sealgate } from './sealgate.js';

/** Bytes reserved for the CMS when placeholderSize is not given. */
export declare const DEFAULT_PLACEHOLDER_SIZE: number;

export interface PdfSignatureOptions {
  /** The digest of the byte range: 'sha256' (the default) for RSA keys, 'sm3' for SM2 keys. */
  alg?: 'sha256' | 'sha384' | 'sha512' | 'sm3';
  /** The signature dictionary's /Reason, /Name, /Location and /ContactInfo. */
  reason?: string;
  name?: string;
  location?: string;
  contact?: string;
  /** Bytes reserved in /Contents for the CMS, 256 to 1048576. */
  placeholderSize?: number;
  /** The signature dictionary's /M; now when not given. */
  signingTime?: Date;
}

/** A prepared signature: the document with its update, and the place of the /Contents value. */
export interface PreparedPdfSignature {
  bytes: Uint8Array;
  contentsStart: number;
  contentsEnd: number;
}

/**
 * Signs `pdfBytes` with the certificate selected for `pid`: the byte range is hashed in the page
 * and only its digest travels (one signDigest request). Resolves with the signed PDF's bytes.
 */
export declare function signPdf(sealgate: Pick<Sealgate, 'signDigest'>, pid: number,
                                pdfBytes: Uint8Array | ArrayBuffer | ArrayBufferView,
                                options?: PdfSignatureOptions): Promise<Uint8Array>;

/** The signature field, widget and dictionary appended as an incremental update. */
export declare function preparePdfSignature(pdfBytes: Uint8Array | ArrayBuffer | ArrayBufferView,
                                            options?: Omit<PdfSignatureOptions, 'alg'>): Promise<PreparedPdfSignature>;

/** The bytes a prepared signature covers: everything but the /Contents value. */
export declare function signedRangeOf(prepared: PreparedPdfSignature): Uint8Array;
