# USBConnection over libusb-1.0. Without libusb the rest still builds, and
# USBConnection::search reports the missing library.
option(WICKET_USB "Build USB support when libusb-1.0 is found" ON)
if(WICKET_USB)
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBUSB IMPORTED_TARGET libusb-1.0)
  endif()
endif()

target_sources(vireo_transport PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usb_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_devices.cpp)
if(LIBUSB_FOUND)
  target_sources(vireo_transport PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usb_libusb.cpp)
  target_link_libraries(vireo_transport PUBLIC PkgConfig::LIBUSB)
  target_compile_definitions(vireo_transport PUBLIC WICKET_HAVE_LIBUSB)
else()
  message(WARNING "libusb-1.0 not found: USBConnection is built without USB support")
  target_sources(vireo_transport PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usb_libusb_missing.cpp)
endif()

if(WICKET_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/usb_tests.cmake)
endif()
