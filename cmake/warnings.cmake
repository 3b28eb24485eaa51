# Warnings for every target of the project; WICKET_WERROR makes them fatal (CI sets it).
function(wicket_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(WICKET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The server side runs on small devices: no exceptions, no RTTI.
function(wicket_embedded target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# One GoogleTest executable registered with CTest.
function(wicket_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  wicket_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
