# SM3 and SM2 against OpenSSL 3's own implementations and libgcrypt's,
# ratios printed at the end.
add_executable(sm_bench ${CMAKE_CURRENT_LIST_DIR}/sm_bench.cpp)
target_link_libraries(sm_bench PRIVATE sealgate_sm benchmark::benchmark)
pkg_check_modules(GCRYPT IMPORTED_TARGET libgcrypt)
if(GCRYPT_FOUND)
  target_compile_definitions(sm_bench PRIVATE SM_BENCH_GCRYPT)
  target_link_libraries(sm_bench PRIVATE PkgConfig::GCRYPT)
endif()
sealgate_warnings(sm_bench)
