# SerialConnection: Styx over a serial line (termios).
target_sources(vireo_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/serial_connection.cpp)

if(WICKET_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/serial_tests.cmake)
endif()
