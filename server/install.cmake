# Installs orlop as a CMake package: find_package(orlop) then gives
# orlop::orlop (with orlop::styx_wire) and orlop::orlop_testdevice. Inside
# wicket only an explicit `cmake --install <build> --component orlop` does.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(orlop_standalone)
  set(orlop_install_scope "")
else()
  set(orlop_install_scope EXCLUDE_FROM_ALL)
endif()
set(orlop_headers ${CMAKE_INSTALL_INCLUDEDIR}/orlop)
set(orlop_package ${CMAKE_INSTALL_LIBDIR}/cmake/orlop)

install(TARGETS styx_wire orlop orlop_testdevice EXPORT orlopTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT orlop ${orlop_install_scope})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../wire/styx.h
  DESTINATION ${orlop_headers}/wire COMPONENT orlop ${orlop_install_scope})
install(FILES orlop.h alloc.h platform.h stream_carrier.h
  DESTINATION ${orlop_headers}/server COMPONENT orlop ${orlop_install_scope})
install(FILES orlop/core.h orlop/errors.h orlop/file_kinds.h orlop/internal.h
  DESTINATION ${orlop_headers}/server/orlop COMPONENT orlop ${orlop_install_scope})
install(FILES testdevice/testdevice.h
  DESTINATION ${orlop_headers}/server/testdevice COMPONENT orlop ${orlop_install_scope})
install(EXPORT orlopTargets NAMESPACE orlop:: DESTINATION ${orlop_package}
  COMPONENT orlop ${orlop_install_scope})

set(ORLOP_NEEDS_THREADS ${ORLOP_HOST_PLATFORM})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orlopConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orlopConfig.cmake INSTALL_DESTINATION ${orlop_package})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orlopConfigVersion.cmake
  VERSION 0.1.0 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orlopConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orlopConfigVersion.cmake
  DESTINATION ${orlop_package} COMPONENT orlop ${orlop_install_scope})
