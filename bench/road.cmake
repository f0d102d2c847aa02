# A page's road through the real service beside the software token's own time
# for the same work, in one run.
if(TARGET sealgate_test_support AND TARGET softskf)
  add_executable(bench_road road.cpp)
  target_include_directories(bench_road PRIVATE ${PROJECT_SOURCE_DIR}/tokens/softskf)
  target_link_libraries(bench_road PRIVATE sealgate_test_support sealgate_test_softskf softskf
    PkgConfig::JSONCPP)
  sealgate_warnings(bench_road)
endif()
