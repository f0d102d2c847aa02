# SM2 message decoder (d2i_SM2_P7) and what the verifier does with its result.
sealgate_fuzzer(sm2_p7_fuzzer ${CMAKE_CURRENT_LIST_DIR}/sm2_p7_fuzzer.cpp sealgate_cms)
