# Listing an SKF token through the back end beside the listing as it was made
# before (every container bound with Init or Init_SM3), on the software token.
if(TARGET sealgate_test_support AND TARGET softskf AND TARGET sealgate_token)
  add_executable(token_bench ${CMAKE_CURRENT_LIST_DIR}/token_bench.cpp)
  target_link_libraries(token_bench PRIVATE sealgate_token sealgate_test_support
    sealgate_test_softskf benchmark::benchmark)
  sealgate_warnings(token_bench)
endif()
