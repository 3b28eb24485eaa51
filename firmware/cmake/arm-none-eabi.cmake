# Toolchain file for bare-metal Cortex-M with Debian's gcc-arm-none-eabi and
# newlib-nano. ORLOP_CPU picks the core: cortex-m3 (default) or cortex-m0.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)
# Probing the compilers must not need a linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ORLOP_CPU cortex-m3 CACHE STRING "Cortex-M core: cortex-m3 or cortex-m0")
# newlib-nano (libnewlib-arm-none-eabi) or picolibc (picolibc-arm-none-eabi),
# whose formatted printing and number parsing are much smaller. Its flags
# are cached at the first configure: use a fresh build directory per library.
set(ORLOP_LIBC newlib CACHE STRING "C library: newlib or picolibc")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORLOP_CPU ORLOP_LIBC)

if(ORLOP_LIBC STREQUAL "picolibc")
  set(libc_flags "--specs=picolibc.specs")
else()
  set(libc_flags "--specs=nano.specs")
endif()
set(cpu_flags "-mcpu=${ORLOP_CPU} -mthumb -mfloat-abi=soft ${libc_flags}")
set(CMAKE_C_FLAGS_INIT "${cpu_flags} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
  "${cpu_flags} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${cpu_flags}")
# The compile flags (the specs among them) reach the link line too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
