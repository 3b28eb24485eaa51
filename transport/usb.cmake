# USBConnection over libusb-1.0. Without libusb the rest still builds, and
# USBConnection::search reports the missing library.
option(WICKET_USB "Build USB support when libusb-1.0 is found" ON)
option(WICKET_REQUIRE_USB "Fail the build when libusb-1.0 is not found (for published wheels)" OFF)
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
  if(WICKET_USB AND WICKET_REQUIRE_USB)
    message(FATAL_ERROR "libusb-1.0 not found, and WICKET_REQUIRE_USB is on")
  elseif(WICKET_USB)
    # Loud, because pip hides a successful build's output: without this a
    # package that cannot reach USB devices is made without a word.
    message(WARNING
      "libusb-1.0 not found (pkg-config libusb-1.0): wicket is built WITHOUT USB support, "
      "and USBConnection will refuse to search.\n"
      "Install libusb's headers (Debian/Ubuntu: libusb-1.0-0-dev, Fedora/RHEL: libusb1-devel) "
      "and pkg-config, then build again.\n"
      "To build without USB on purpose, and quietly: -DWICKET_USB=OFF "
      "(pip: -C cmake.define.WICKET_USB=OFF).")
  endif()
  target_sources(vireo_transport PRIVATE ${CMAKE_CURRENT_LIST_DIR}/usb_libusb_missing.cpp)
endif()

if(WICKET_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/usb_tests.cmake)
endif()
