# Soak run of the real service on the software token (not a timed test; a short
# run checks that every reply is still what it should be).
if(TARGET sealgate_test_support AND TARGET softskf)
  add_executable(bench_soak soak.cpp)
  target_link_libraries(bench_soak PRIVATE sealgate_test_support sealgate_test_softskf PkgConfig::JSONCPP)
  sealgate_warnings(bench_soak)
  add_test(NAME bench_soak_smoke COMMAND bench_soak 330)
  set_tests_properties(bench_soak_smoke PROPERTIES LABELS integration TIMEOUT 120)
endif()
