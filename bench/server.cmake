# Memory of camserver over a minute of acquisition with one simulated
# 1024 x 1024 camera: `cmake --build <build> --target bench_server_memory`.
add_custom_target(bench_server_memory
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/server_memory.sh ${CMAKE_BINARY_DIR} 60
  DEPENDS camserver camctl quorin qcamsdk
  USES_TERMINAL
  COMMENT "camserver peak memory and growth over 60 s of acquisition")
