# The real service against openssl s_server on the same certificate.
if(TARGET sealgate_test_support)
  add_executable(bench_service service_vs_s_server.cpp)
  target_link_libraries(bench_service PRIVATE sealgate_test_support)
  target_compile_definitions(bench_service PRIVATE
    SEALGATE_SETUP_BIN="$<TARGET_FILE:sealgate-setup>")
  sealgate_warnings(bench_service)
endif()
# A normal request's latency with 0, 10 and 100 idle peers, in one run.
if(TARGET sealgate_test_support)
  add_executable(bench_idle_peers idle_peers.cpp)
  target_link_libraries(bench_idle_peers PRIVATE sealgate_test_support PkgConfig::JSONCPP)
  sealgate_warnings(bench_idle_peers)
endif()
