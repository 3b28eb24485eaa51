wicket_gtest(socket_tests
  ${CMAKE_CURRENT_LIST_DIR}/socket_connection_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_device_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_server_tests.cpp)
# The served device is these tests' peer.
target_link_libraries(socket_tests PRIVATE vireo_transport wicket_serve)

# py9p 1.0.8 is Python 2 code: the interoperability tests run it under a
# Python 2 that has it installed. Without one they fail, saying so.
if(NOT WICKET_PY9P_PYTHON)
  file(GLOB _wicket_pyenv2 "$ENV{HOME}/.pyenv/versions/2.7*/bin/python2.7")
  find_program(_wicket_python2 NAMES python2.7 python2)
  foreach(_candidate IN LISTS _wicket_pyenv2 _wicket_python2)
    execute_process(COMMAND ${_candidate} -c "from py9p import py9p"
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(WICKET_PY9P_PYTHON ${_candidate} CACHE FILEPATH "Python 2 with py9p 1.0.8")
      break()
    endif()
  endforeach()
endif()
set(_wicket_9pfs "")
if(WICKET_PY9P_PYTHON)
  execute_process(COMMAND ${WICKET_PY9P_PYTHON} -c "import sysconfig; print(sysconfig.get_path('scripts'))"
                  OUTPUT_VARIABLE _scripts OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_wicket_9pfs "${_scripts}/9pfs")
endif()

wicket_gtest(socket_py9p_tests ${CMAKE_CURRENT_LIST_DIR}/socket_py9p_tests.cpp)
target_link_libraries(socket_py9p_tests PRIVATE vireo_transport wicket_serve)
target_compile_definitions(socket_py9p_tests PRIVATE
  WICKET_PY9P_PYTHON="${WICKET_PY9P_PYTHON}"
  PY9P_CLIENT_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/py9p_client.py"
  PY9P_SERVER_SCRIPT="${_wicket_9pfs}")
