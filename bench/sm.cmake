# SM3 and SM2 against OpenSSL 3's own implementations, ratios printed at the end.
add_executable(sm_bench ${CMAKE_CURRENT_LIST_DIR}/sm_bench.cpp)
target_link_libraries(sm_bench PRIVATE sealgate_sm benchmark::benchmark)
sealgate_warnings(sm_bench)
