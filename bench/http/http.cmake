# camserver's HTTP API on loopback, each figure beside its limit measured in
# the same run: `cmake --build <build> --target bench_http`.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE camserver_http http_loopback_client varox_clock PkgConfig::BENCH_HTTPLIB Threads::Threads)
add_custom_target(bench_http
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${CMAKE_BINARY_DIR} 2
  DEPENDS camserver http_bench quorin qcamsdk
  USES_TERMINAL
  COMMENT "HTTP API figures against a minimal server and a socket pair")
