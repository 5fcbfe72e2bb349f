# What `cmake --install` puts in place, the man pages, and the Debian package
# of the host tools (CPack). Included by the top CMakeLists.txt for host
# builds, once every target exists.
#
#   cmake --install build/release --prefix DIR
#   cpack --config build/release/CPackConfig.cmake -B DIR    DIR/upgrader-tools_<version>_<arch>.deb
#
# Under the prefix:
#   bin/rompack, bin/packtrial, bin/ipc-listen       the host builds
#   bin/devsim -> ../libexec/upgrader/devsim
#   libexec/upgrader/devsim, libexec/upgrader/upgrader
#       devsim, and beside it the program's native build that `devsim upgrade`
#       installs on its devices. On its first run as root devsim makes the
#       device's /bin (busybox's applet links) beside its binary, in
#       devsim-rootfs-bin/; a normal user's devsim makes it per run.
#   share/man/man1/rompack.1.gz, devsim.1.gz         from the tools' --help-all
#   share/doc/upgrader/examples/                     the example pack's manifest and payloads
#   share/upgrader/mipsel/upgrader, packtrial, ipc-listen
#       the target build as last built in UPG_TARGET_BUILD_DIR, when it is
#       there (component `target`, not in the package: files to copy to a device)

include(GNUInstallDirs)

set(UPG_TARGET_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/mipsel
    CACHE PATH "The target build whose binaries `cmake --install` installs when present")

install(TARGETS rompack packtrial ipc-listen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT host)
# The JSON Schemas of devsim's reports, for the CI jobs that read them.
install(FILES ${PROJECT_SOURCE_DIR}/schemas/run-report.schema.json
              ${PROJECT_SOURCE_DIR}/schemas/sweep-report.schema.json
              ${PROJECT_SOURCE_DIR}/schemas/trial-report.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/upgrader/schemas COMPONENT host)
install(FILES ${PROJECT_SOURCE_DIR}/examples/README.md ${PROJECT_SOURCE_DIR}/examples/example.ini
              ${PROJECT_SOURCE_DIR}/examples/kernel.bin ${PROJECT_SOURCE_DIR}/examples/rootfs.bin
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT host)

if(TARGET devsim)
  set(upg_private_dir ${CMAKE_INSTALL_LIBEXECDIR}/upgrader)
  install(TARGETS devsim devsim-init upgrader RUNTIME DESTINATION ${upg_private_dir} COMPONENT host)
  # The command on PATH is a link: devsim finds what it needs beside its real
  # binary (/proc/self/exe), in the private folder.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
  file(CREATE_LINK ../${upg_private_dir}/devsim ${CMAKE_BINARY_DIR}/install-links/devsim SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/install-links/devsim DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT host)
endif()

install(PROGRAMS ${UPG_TARGET_BUILD_DIR}/upgrade/upgrader
                 ${UPG_TARGET_BUILD_DIR}/tools/packtrial/packtrial
                 ${UPG_TARGET_BUILD_DIR}/tools/ipc-listen/ipc-listen
        DESTINATION ${CMAKE_INSTALL_DATADIR}/upgrader/mipsel COMPONENT target OPTIONAL)

# Man pages, made from each tool's own help at build time, so that they cannot
# fall behind its options (cmake/man_help.sh gives help2man every subcommand's
# help, each as a subsection). help2man hands the command to a shell: the
# paths are quoted, for a tree whose path holds a blank.
find_program(UPG_HELP2MAN help2man)
find_program(UPG_GZIP gzip)
if(NOT UPG_HELP2MAN OR NOT UPG_GZIP)
  message(STATUS "man pages skipped: needs help2man and gzip (scripts/bootstrap installs them)")
else()
  set(upg_man_rompack "build, inspect and take apart ROM packs of the upgrader")
  set(upg_man_devsim "run the unmodified upgrader on a simulated device")
  set(upg_man_pages "")
  foreach(tool rompack devsim)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${UPG_HELP2MAN} --no-info --help-option=--help-all --version-option=--version
              --name=${upg_man_${tool}} --output=${page}
              "sh '${PROJECT_SOURCE_DIR}/cmake/man_help.sh' '$<TARGET_FILE:${tool}>'"
      COMMAND ${UPG_GZIP} -9nf ${page}
      DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/man_help.sh
      COMMENT "Man page of ${tool}"
      VERBATIM)
    list(APPEND upg_man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${upg_man_pages})
  install(FILES ${upg_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
endif()

# The Debian package: the host tools only. Its dependencies are the packages
# devsim runs at run time and, through dpkg-shlibdeps, those of the libraries
# the binaries link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upgrader-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "upgrader developers <upgrader@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host tools of the device's firmware upgrader")
set(CPACK_PACKAGE_DESCRIPTION
    "rompack builds, inspects and takes apart ROM packs; devsim runs the unmodified
upgrader (or any command) on a simulated device and reports what it did;
packtrial and ipc-listen are the device-side helpers, built for the host.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "busybox-static, fuse3")
# Only the host component; the target's binaries stay out of the package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL host)
# Removing the package removes the device /bin a root devsim made beside its binary.
set(UPG_DEVSIM_PRIVATE_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/upgrader)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/postrm.in ${CMAKE_BINARY_DIR}/deb/postrm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
