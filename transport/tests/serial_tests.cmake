wicket_gtest(serial_tests ${CMAKE_CURRENT_LIST_DIR}/serial_connection_tests.cpp)
target_link_libraries(serial_tests PRIVATE vireo_transport util)
