# The compiled half of the Python package, _wicket, with its type stubs.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module ${SKBUILD_SABI_COMPONENT})
execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE
  OUTPUT_VARIABLE nanobind_ROOT
  RESULT_VARIABLE nanobind_found)
if(NOT nanobind_found EQUAL 0)
  message(FATAL_ERROR "WICKET_PYTHON needs nanobind for ${Python_EXECUTABLE} (pip install nanobind)")
endif()
find_package(nanobind CONFIG REQUIRED)

# STABLE_ABI takes effect on CPython 3.12 and later only, as the wheel tag does.
nanobind_add_module(_wicket NB_STATIC STABLE_ABI
  python_module/module.cpp
  python_module/support.cpp
  python_module/connection.cpp
  python_module/connection_tap.cpp
  python_module/local_connection.cpp
  python_module/usb_connection.cpp
  python_module/client.cpp
  python_module/file.cpp
  python_module/directory.cpp
  python_module/dirent.cpp
  python_module/socket_connection.cpp
  python_module/server.cpp
  python_module/serial_connection.cpp
  python_module/cancelling.cpp
  python_module/device.cpp
  python_module/device_model.cpp
  python_module/device_tree.cpp
  python_module/mount.cpp
  python_module/signed_method.cpp)
target_link_libraries(_wicket PRIVATE vireo_c)
# Serving as a USB gadget needs Linux's FunctionFS, as the carrier does.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(_wicket PRIVATE python_module/gadget_server.cpp)
  target_compile_definitions(_wicket PRIVATE WICKET_GADGET)
  target_link_libraries(_wicket PRIVATE wicket_gadget)
endif()
# nanobind's and Python's headers are not held to the project's warnings.
target_include_directories(_wicket SYSTEM PRIVATE ${NB_DIR}/include ${Python_INCLUDE_DIRS})
target_include_directories(_wicket PRIVATE ${PROJECT_SOURCE_DIR})
wicket_warnings(_wicket)

# A cross build cannot import the module it made: it ships the stub of a
# native build of the same Python instead (the stub is the same on every
# architecture).
set(WICKET_STUB "" CACHE FILEPATH "A _wicket.pyi to ship instead of generating one")
if(WICKET_STUB)
  configure_file(${WICKET_STUB} ${CMAKE_CURRENT_BINARY_DIR}/_wicket.pyi COPYONLY)
else()
  nanobind_add_stub(_wicket_stub
    MODULE _wicket
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/_wicket.pyi
    PYTHON_PATH $<TARGET_FILE_DIR:_wicket>
    INCLUDE_PRIVATE
    PATTERN_FILE ${CMAKE_CURRENT_SOURCE_DIR}/python_module/stub_patterns.txt
    DEPENDS _wicket)
endif()

install(TARGETS _wicket LIBRARY DESTINATION wicket)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/_wicket.pyi DESTINATION wicket)
