# A page's request while another page waits on a hung token call or on an
# open dialog, beside the same request with neither, in one run.
if(TARGET sealgate_test_support AND TARGET softskf AND TARGET p11loginshim AND SOFTHSM2_UTIL)
  add_executable(bench_waiting waiting.cpp)
  target_link_libraries(bench_waiting PRIVATE sealgate_test_support sealgate_test_softskf
    PkgConfig::JSONCPP)
  target_compile_definitions(bench_waiting PRIVATE
    FAKE_PINENTRY="${PROJECT_SOURCE_DIR}/tests/integration/fake-pinentry"
    SOFTHSM2_UTIL="${SOFTHSM2_UTIL}" LOGIN_SHIM_MODULE="$<TARGET_FILE:p11loginshim>")
  add_dependencies(bench_waiting p11loginshim softskf_noimporteccpair)
  sealgate_warnings(bench_waiting)
endif()
