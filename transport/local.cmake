# LocalConnection: loopback to an in-process test device.
target_sources(vireo_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_connection.cpp)

if(WICKET_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/local_tests.cmake)
endif()
