# The URL decoder and query splitter, the encrypted GET, the settings file,
# and the whole routing entry against the software token.
sealgate_fuzzer(url_fuzzer ${CMAKE_CURRENT_LIST_DIR}/url_fuzzer.cpp sealgate_front)
sealgate_fuzzer(get_decrypt_fuzzer ${CMAKE_CURRENT_LIST_DIR}/get_decrypt_fuzzer.cpp sealgate_front)
sealgate_fuzzer(settings_fuzzer ${CMAKE_CURRENT_LIST_DIR}/settings_fuzzer.cpp sealgate_settings)
sealgate_fuzzer(routing_fuzzer ${CMAKE_CURRENT_LIST_DIR}/routing_fuzzer.cpp sealgate_protocol)
target_compile_definitions(routing_fuzzer PRIVATE
  SOFTSKF_LIB="$<TARGET_FILE:softskf>" SOFTSKF_ADMIN="$<TARGET_FILE:softskf-admin>")
add_dependencies(routing_fuzzer softskf softskf-admin)
