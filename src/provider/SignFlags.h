#pragma once
// The flags word of the sign and verify commands.

enum : unsigned {
    PARA_ALGO_MASK = 15,
    PARA_ALGO_SHA1 = 0,
    PARA_ALGO_MD2 = 1,
    PARA_ALGO_MD4 = 2,
    PARA_ALGO_MD5 = 3,
    PARA_ALGO_SHA1RSA = 4,
    PARA_ALGO_SM3 = 5,
    PARA_ALGO_SHA256 = 6,

    PARA_TYPE_MASK = 240,
    PARA_TYPE_ATTACH = 0,
    PARA_TYPE_DETACH = 16,
    PARA_TYPE_RAW = 32,

    PARA_IS_FILE = 256,
    PARA_SIGN_HASH = 512,
    PARA_USE_KEYED_HASH = 1024,
};

// Bits that choose a token maker's signing call on SKF tokens, tested in
// this order (the first set bit decides; kMakerEx has a meaning on the SM2
// path only).
enum : unsigned {
    kMakerEx = 0x2000,
    kMakerWDC1 = 0x4000,
    kMakerTDR = 0x8000,
    kMakerFT = 0x10000,
};

enum sig_type_t { SIG_ATTACH = 0, SIG_DETACH = 1, SIG_RAW = 2 };
