# Installation (cmake --install) and the Debian packages (cpack, ./run.sh package).
#   runtime  libsondrik1       libsondrik.so.1
#   about    libsondrik-about-x11  the About dialog's X11 plugin beside it (a server installs
#                              the library without it, and without X11)
#   dev      libsondrik-dev    sondrik.h, libsondrik.so, sondrik.pc, the CMake package
#   tools    sondrik-tools     rk512 and s5sim
#   python   python3-sondrik   the Python binding, where Debian's python3 finds it
# The library in the multiarch directory (lib/x86_64-linux-gnu) where the toolchain has
# one, whatever the prefix, as Debian's own libraries.
option(SONDRIK_MULTIARCH "install the library into lib/<multiarch triplet>" ON)
if(SONDRIK_MULTIARCH AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SONDRIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sondrik)

install(TARGETS sondrik EXPORT SondrikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS sondrik
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
if(TARGET sondrik_about_x11)
  install(TARGETS sondrik_about_x11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT about)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/sondrik/include/sondrik.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# From the .pc file's folder back to the prefix, however deep the library folder is.
file(RELATIVE_PATH SONDRIK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" SONDRIK_PC_TO_PREFIX "${SONDRIK_PC_TO_PREFIX}")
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

# Man pages, made from docs/ at build time (pandoc): rk512(1) and s5sim(1) go with the
# tools, s5gateway(1) with the gateway, one page per export in section 3 with the
# development files.
find_program(SONDRIK_PANDOC pandoc)
if(SONDRIK_PANDOC)
  file(GLOB sondrik_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
  set(sondrik_man_dir ${PROJECT_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${sondrik_man_dir}/man1/rk512.1
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/man_pages.sh ${PROJECT_SOURCE_DIR}/docs ${sondrik_man_dir} ${PROJECT_VERSION}
    DEPENDS ${sondrik_docs} ${CMAKE_CURRENT_LIST_DIR}/man_pages.sh
    COMMENT "Man pages from docs/")
  add_custom_target(man_pages ALL DEPENDS ${sondrik_man_dir}/man1/rk512.1)
  install(DIRECTORY ${sondrik_man_dir}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT tools
    PATTERN s5gateway.1 EXCLUDE)
  if(TARGET s5gateway)
    install(FILES ${sondrik_man_dir}/man1/s5gateway.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gateway)
  endif()
  install(DIRECTORY ${sondrik_man_dir}/man3 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT dev)
else()
  message(STATUS "pandoc not found: no man pages")
endif()

# README and changelog in each package's documentation folder; the reference beside the
# development files.
set(sondrik_doc_components runtime dev tools python)
if(TARGET sondrik_about_x11)
  list(APPEND sondrik_doc_components about)
endif()
foreach(component ${sondrik_doc_components})
  set(package_of_about libsondrik-about-x11)
  set(package_of_runtime libsondrik1)
  set(package_of_dev libsondrik-dev)
  set(package_of_tools sondrik-tools)
  set(package_of_python python3-sondrik)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_${component}} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/exports.md ${PROJECT_SOURCE_DIR}/docs/error-codes.md
  ${PROJECT_SOURCE_DIR}/docs/config-file.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libsondrik-dev COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/tools.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sondrik-tools
  COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/python.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-sondrik
  COMPONENT python)

# Examples beside the documentation: the C example with its pkg-config Makefile, the Python
# example (the README's, as they are there).
install(FILES ${PROJECT_SOURCE_DIR}/examples/c/read_db.c ${PROJECT_SOURCE_DIR}/examples/c/Makefile
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libsondrik-dev/examples COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/python/example.py
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-sondrik/examples COMPONENT python)

# Bash completion of the programs' commands and options.
set(SONDRIK_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/rk512 ${PROJECT_SOURCE_DIR}/packaging/bash-completion/s5sim
  DESTINATION ${SONDRIK_COMPLETION_DIR} COMPONENT tools)

# The Python binding (pure Python: it loads the installed libsondrik.so.1).
set(SONDRIK_PYTHON_DIR lib/python3/dist-packages CACHE STRING "where the Python binding is installed")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/sondrik DESTINATION ${SONDRIK_PYTHON_DIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sondrik)
set(CPACK_PACKAGE_VENDOR "Sondrik")
set(CPACK_PACKAGE_CONTACT "Sondrik developers <sondrik@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RK 512 / 3964(R) access to Siemens S5 PLCs over a serial line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev tools python ${SONDRIK_EXTRA_COMPONENTS})
if(TARGET sondrik_about_x11)
  list(APPEND CPACK_COMPONENTS_ALL about)
endif()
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
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS libsondrik-about-x11)
set(CPACK_DEBIAN_ABOUT_PACKAGE_NAME libsondrik-about-x11)
set(CPACK_DEBIAN_ABOUT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ABOUT_PACKAGE_DEPENDS "${sondrik_runtime_dep}")
set(CPACK_COMPONENT_ABOUT_DESCRIPTION "the About dialog of libsondrik on an X11 display (RK512_AboutBox)")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsondrik-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${sondrik_runtime_dep}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files: sondrik.h, pkg-config and CMake package")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME sondrik-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${sondrik_runtime_dep}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "rk512 command-line client and s5sim S5 PLC simulator")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-sondrik)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${sondrik_runtime_dep}")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding: channels, reads, writes, polling and the line trace")
include(CPack)
