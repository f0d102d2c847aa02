#pragma once
// The SM object identifiers and the internal numbers under which the rest of
// the system names them. The crypto library numbers its objects its own way
// (it already knows SM2, SM3 and SM2-with-SM3); these functions map between
// the two. Encodings always carry the identifiers of the table below.
#include <openssl/asn1.h>
#include <openssl/objects.h>

//                      internal  identifier                 short name
#define SM_OID_SM2 958               // 1.2.156.10197.1.301     "SM2"
#define SM_OID_SM3 959               // 1.2.156.10197.1.401     "SM3"
#define SM_OID_SM4 960               // 1.2.156.10197.1.104     "SM4"
#define SM_OID_SM2P7DATA 961         // 1.2.156.10197.6.1.4.2.1 "SM2P7DATA"
#define SM_OID_SM2P7SIGNED 962       // 1.2.156.10197.6.1.4.2.2 "SM2P7SIGNED"
#define SM_OID_SM2P7ENVDATA 963      // 1.2.156.10197.6.1.4.2.3 "SM2P7ENVDATA"
#define SM_OID_SM2P7SIGNENVDATA 964  // 1.2.156.10197.6.1.4.2.4 "SM2P7SIGNENVDATA"
#define SM_OID_SM2P7DIGEST 965       // 1.2.156.10197.6.1.4.2.5 "SM2P7DIGEST"
#define SM_OID_SM2P7ENCRYPTED 966    // 1.2.156.10197.6.1.4.2.6 "SM2P7ENCRYPTED"
#define SM_OID_SM2_1 967             // 1.2.156.10197.1.301.1   "SM2-1"
#define SM_OID_SM2SM3 968            // 1.2.156.10197.1.301.3   "SM2SM3"
#define SM_OID_SM2SM3SIGN 969        // 1.2.156.10197.1.501     "SM2SM3SIGN"

#ifdef __cplusplus
extern "C" {
#endif

// Library numbers of the twelve objects, -1 until registered.
extern int internalsm2oid, internalsm3oid, internalsm4oid, internalsm2dataoid, internalsm2signedoid,
    internalsm2envoid, internalsm2signenvoid, internalsm2digestoid, internalsm2encoid,
    internalsm2_1oid, internalsm2sm3, internalsm2sm3sign;

// Registers the twelve objects once per process (objects the library already
// knows are reused, the others created), then the library's own ciphers and
// digests. Later calls do nothing.
void initsm2internalnid(void);

// The library object for internal number 958..969 (registered on demand);
// below 958 the library's own object of that number; above 969 null.
// The object belongs to the library's table: do not free it.
ASN1_OBJECT* SM2_OBJ_nid2obj(int n);

// The internal number (958..967) whose object has library number nid, or -1.
// The rows 968 and 969 are never reported.
int translateinternalnid(int nid);

// The library number registered for internal number n (958..969), or
// NID_undef. Handy where a library call wants its own number.
int SM2_internal2nid(int n);

#ifdef __cplusplus
}
#endif
