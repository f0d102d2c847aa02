# Signing a document by its digest (hashed by the client, one request) beside sending it whole
# with sign, through the real service on the software token, in one run.
if(TARGET sealgate_test_support AND TARGET softskf)
  add_executable(bench_sign_by_digest sign_by_digest.cpp)
  target_link_libraries(bench_sign_by_digest PRIVATE sealgate_test_support sealgate_test_softskf
    PkgConfig::JSONCPP OpenSSL::Crypto)
  sealgate_warnings(bench_sign_by_digest)
endif()
