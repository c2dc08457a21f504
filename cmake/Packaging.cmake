# Installation (cmake --install) and the Debian packages (cpack, ./run.sh package).
#   runtime  libsondrik1       libsondrik.so.1 and the About plugin beside it
#   dev      libsondrik-dev    sondrik.h, libsondrik.so, sondrik.pc, the CMake package
#   tools    sondrik-tools     rk512 and s5sim
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SONDRIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sondrik)

install(TARGETS sondrik EXPORT SondrikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS sondrik
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
if(TARGET sondrik_about_x11)
  install(TARGETS sondrik_about_x11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/sondrik/include/sondrik.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

configure_file(${CMAKE_CURRENT_LIST_DIR}/sondrik.pc.in ${PROJECT_BINARY_DIR}/sondrik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sondrik.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT SondrikTargets NAMESPACE Sondrik:: DESTINATION ${SONDRIK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SondrikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SondrikConfig.cmake INSTALL_DESTINATION ${SONDRIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SondrikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SondrikConfig.cmake ${PROJECT_BINARY_DIR}/SondrikConfigVersion.cmake
  DESTINATION ${SONDRIK_CMAKE_DIR} COMPONENT dev)

# The programs find the library relative to themselves, so that an install into any
# prefix runs as it is.
foreach(program rk512 s5sim)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sondrik)
set(CPACK_PACKAGE_VENDOR "Sondrik")
set(CPACK_PACKAGE_CONTACT "Sondrik developers <sondrik@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RK 512 / 3964(R) access to Siemens S5 PLCs over a serial line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev tools ${SONDRIK_EXTRA_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# rk512 links the library being packaged: let dpkg-shlibdeps find it in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/sondrik)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)

set(sondrik_runtime_dep "libsondrik1 (= ${PROJECT_VERSION}-1)")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libsondrik1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "shared library: 256 channels, polled item tables, direct reads and writes,\n S5 time, counter and BCD codings, error texts and a line trace")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsondrik-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${sondrik_runtime_dep}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files: sondrik.h, pkg-config and CMake package")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME sondrik-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${sondrik_runtime_dep}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "rk512 command-line client and s5sim S5 PLC simulator")
include(CPack)
