# The emulated USB device (a shared library, so that Python tests can load
# it with ctypes) and the tests of USBConnection against it under
# umockdev's preload. Missing umockdev makes the test fail, not vanish.
if(PkgConfig_FOUND)
  pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
endif()
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)

if(NOT (UMOCKDEV_FOUND AND UMOCKDEV_WRAPPER AND LIBUSB_FOUND))
  add_test(NAME usb_emulated_tests COMMAND sh -c
    "echo 'usb_emulated_tests need libusb-1.0, umockdev-1.0 and umockdev-wrapper (apt-get install libusb-1.0-0-dev umockdev libumockdev-dev)'; exit 1")
  return()
endif()

add_library(wicket_usbemu SHARED
  ${CMAKE_CURRENT_LIST_DIR}/usbemu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usbemu_device.cpp)
target_include_directories(wicket_usbemu PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wicket_usbemu PRIVATE orlop_testdevice PkgConfig::UMOCKDEV)
# Its copy of the test device stays its own, whatever else the process loads.
target_link_options(wicket_usbemu PRIVATE -Wl,--exclude-libs,ALL)
wicket_warnings(wicket_usbemu)

add_executable(usb_emulated_tests ${CMAKE_CURRENT_LIST_DIR}/../usb_emulated_test.cpp)
target_link_libraries(usb_emulated_tests PRIVATE vireo_transport wicket_usbemu orlop_testdevice
  GTest::gtest GTest::gtest_main)
wicket_warnings(usb_emulated_tests)
add_test(NAME usb_emulated_tests COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:usb_emulated_tests>)
set_tests_properties(usb_emulated_tests PROPERTIES TIMEOUT 120)
if(WICKET_SANITIZE)
  # The preload comes before the sanitizer runtime in the library list.
  set_tests_properties(usb_emulated_tests PROPERTIES
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=path_list_append:verify_asan_link_order=0")
endif()
