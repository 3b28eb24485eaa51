# Sockets: SocketConnection, and the address and wait helpers serve/ shares.
target_sources(vireo_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_connection.cpp)

if(WICKET_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/socket_tests.cmake)
endif()
