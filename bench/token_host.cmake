# TokenBackend calls through the token host beside the same calls in process,
# and the resident memory of a host and of the service.
if(TARGET sealgate_test_support AND TARGET softskf)
  add_executable(bench_token_host token_host.cpp)
  target_link_libraries(bench_token_host PRIVATE sealgate_token sealgate_test_support
    sealgate_test_softskf PkgConfig::JSONCPP)
  target_compile_definitions(bench_token_host PRIVATE
    SEALGATE_TOKEN_HOST_BIN="$<TARGET_FILE:sealgate-token-host>")
  add_dependencies(bench_token_host sealgate-token-host)
  sealgate_warnings(bench_token_host)
endif()
