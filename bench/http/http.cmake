# camserver's HTTP API on loopback, each figure beside its limit measured in
# the same run: `cmake --build <build> --target bench_http`.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE camserver_http http_loopback_client varox_clock PkgConfig::BENCH_HTTPLIB Threads::Threads)
find_package(nlohmann_json 3 REQUIRED)
add_executable(http_load_bench ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_link_libraries(http_load_bench PRIVATE http_loopback_client varox_clock nlohmann_json::nlohmann_json Threads::Threads)
add_custom_target(bench_http
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${CMAKE_BINARY_DIR} 2
  DEPENDS camserver http_bench quorin qcamsdk
  USES_TERMINAL
  COMMENT "HTTP API figures against a minimal server and a socket pair")
# The long form of the load test (about two minutes):
# `cmake --build <build> --target bench_http_load`.
add_custom_target(bench_http_load
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${CMAKE_BINARY_DIR} 60 load
  DEPENDS camserver http_load_bench quorin qcamsdk
  USES_TERMINAL
  COMMENT "A probe's latency and the frame rate, quiet and under hostile load")
