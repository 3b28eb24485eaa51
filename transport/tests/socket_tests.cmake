wicket_gtest(socket_tests
  ${CMAKE_CURRENT_LIST_DIR}/socket_connection_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_device_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_server_tests.cpp)
target_link_libraries(socket_tests PRIVATE vireo_transport)
