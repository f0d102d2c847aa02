sealgate_fuzzer(http_request_fuzzer ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzzer.cpp sealgate_front)
sealgate_fuzzer(envelope_fuzzer ${CMAKE_CURRENT_LIST_DIR}/envelope_fuzzer.cpp sealgate_protocol)
sealgate_fuzzer(base64_fuzzer ${CMAKE_CURRENT_LIST_DIR}/base64_fuzzer.cpp sealgate_codec)
