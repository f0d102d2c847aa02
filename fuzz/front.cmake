sealgate_fuzzer(fuzz_http_request ${CMAKE_CURRENT_LIST_DIR}/fuzz_http_request.cpp sealgate_front)
sealgate_fuzzer(fuzz_envelope ${CMAKE_CURRENT_LIST_DIR}/fuzz_envelope.cpp sealgate_protocol)
sealgate_fuzzer(fuzz_base64 ${CMAKE_CURRENT_LIST_DIR}/fuzz_base64.cpp sealgate_codec)
