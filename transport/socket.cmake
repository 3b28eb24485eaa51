# Sockets: SocketConnection (client side) and SocketServer (the test device served).
target_sources(vireo_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_server.cpp)

if(WICKET_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/socket_tests.cmake)
endif()
