# SM2 signature (DER) and cipher-text (C1 || C3 || C2) decoders.
sealgate_fuzzer(sm2_decoders_fuzzer ${CMAKE_CURRENT_LIST_DIR}/sm2_decoders_fuzzer.cpp sealgate_sm)
# Our SM2 field, scalar and point arithmetic against OpenSSL's, differentially.
sealgate_fuzzer(sm2_arith_fuzzer ${CMAKE_CURRENT_LIST_DIR}/sm2_arith_fuzzer.cpp sealgate_sm)
