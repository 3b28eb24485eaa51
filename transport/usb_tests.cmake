# USBConnection through the seam with a scripted bus.
wicket_gtest(usb_connection_tests
  ${CMAKE_CURRENT_LIST_DIR}/tests/usb_search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/usb_transfer_test.cpp)
target_link_libraries(usb_connection_tests PRIVATE vireo_transport)

include(${CMAKE_CURRENT_LIST_DIR}/tests/usbemu/usbemu.cmake)
