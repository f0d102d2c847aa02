# The URL decoder and query splitter, the encrypted GET, the settings file,
# and the whole routing entry against the software token.
sealgate_fuzzer(fuzz_url ${CMAKE_CURRENT_LIST_DIR}/fuzz_url.cpp sealgate_front)
sealgate_fuzzer(fuzz_get_decrypt ${CMAKE_CURRENT_LIST_DIR}/fuzz_get_decrypt.cpp sealgate_front)
sealgate_fuzzer(fuzz_settings ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp sealgate_settings)
sealgate_fuzzer(fuzz_routing ${CMAKE_CURRENT_LIST_DIR}/fuzz_routing.cpp sealgate_protocol)
target_compile_definitions(fuzz_routing PRIVATE
  SOFTSKF_LIB="$<TARGET_FILE:softskf>" SOFTSKF_ADMIN="$<TARGET_FILE:softskf-admin>")
add_dependencies(fuzz_routing softskf softskf-admin)
