#pragma once
// Helpers shared by the files of the SKF back end.
#include <string>

#include "skf/SKFAPI.h"

// r and s of the blob (each by the half rule) as 64 raw bytes r || s, or
// with der as the DER SM2 signature value. False when it cannot be encoded.
bool skf_encode_sm2_signature(const ECCSIGNATUREBLOB& sig, bool der, std::string& out);
