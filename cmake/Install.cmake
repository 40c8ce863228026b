# Install rules and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]     installs the tree below
#   cpack --config BUILD/CPackConfig.cmake   builds brenquil_VERSION_ARCH.deb
#
# Installed tree (prefix /usr):
#   /usr/bin/brenquil                      launcher
#   /usr/lib/brenquil/libbrenquil.so       module
#   /etc/brenquil/brenquil.conf            configuration (conffile)
#   /etc/brenquil/QelTrace.properties      trace configuration (conffile)
#   /etc/logrotate.d/brenquil              rotation of the trace log (conffile)
#   /usr/share/man/man1/brenquil.1.gz      manual
#   /usr/lib/systemd/system/               brenquil-snapshot@.service and .timer,
#                                          installed, not enabled
#   /usr/share/doc/brenquil/               input schema and example input, copyright,
#                                          changelog, examples/ (the cron line)
#   /var/lib/brenquil/                     cache base, one directory per exploiter
#   /var/log/brenquil/                     trace log
#
# With another prefix the configuration, state and log directories follow
# GNUInstallDirs (PREFIX/etc, PREFIX/var), and the program reads
# PREFIX/etc/brenquil/brenquil.conf: the path is built in from the prefix
# given at configure time. `cmake --install BUILD --prefix OTHER` copies the
# same program elsewhere, which still reads the configured prefix's file:
# configure with -DCMAKE_INSTALL_PREFIX=OTHER instead, or name the file with
# BRENQUIL_CONFIG.

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)

# The launcher loads "<its directory>/../lib/brenquil/libbrenquil.so", so
# these two stay fixed whatever CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_LIBDIR
# say (LIBDIR is a multiarch directory on Debian with prefix /usr).
set(BRENQUIL_INSTALL_BINDIR bin)
set(BRENQUIL_INSTALL_MODULEDIR lib/brenquil)

# A directory that GNUInstallDirs places outside the prefix (/etc and /var
# for the prefix /usr) is installed by its absolute name; one inside the
# prefix by its relative name, so that `cmake --install --prefix` and
# DESTDIR still move it.
function(brenquil_install_destination out relative full)
    string(FIND "${full}" "${CMAKE_INSTALL_PREFIX}/" at)
    if(at EQUAL 0)
        set(${out} "${relative}" PARENT_SCOPE)
    else()
        set(${out} "${full}" PARENT_SCOPE)
    endif()
endfunction()

set(BRENQUIL_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/brenquil)
set(BRENQUIL_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/brenquil)
set(BRENQUIL_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/brenquil)
# The exploiter id is appended to the base without a separator.
set(BRENQUIL_CACHE_BASE ${BRENQUIL_STATE_DIR}/)

brenquil_install_destination(BRENQUIL_CONFIG_DEST
    ${CMAKE_INSTALL_SYSCONFDIR}/brenquil ${BRENQUIL_CONFIG_DIR})
brenquil_install_destination(BRENQUIL_STATE_DEST
    ${CMAKE_INSTALL_LOCALSTATEDIR}/lib/brenquil ${BRENQUIL_STATE_DIR})
brenquil_install_destination(BRENQUIL_LOGROTATE_DEST
    ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
brenquil_install_destination(BRENQUIL_LOG_DEST
    ${CMAKE_INSTALL_LOCALSTATEDIR}/log/brenquil ${BRENQUIL_LOG_DIR})

set(BRENQUIL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(BRENQUIL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${BRENQUIL_PACKAGING_DIR}/brenquil.conf.in ${BRENQUIL_PACKAGING_OUT}/brenquil.conf @ONLY)
configure_file(${BRENQUIL_PACKAGING_DIR}/QelTrace.properties.in
    ${BRENQUIL_PACKAGING_OUT}/QelTrace.properties @ONLY)
file(MAKE_DIRECTORY ${BRENQUIL_PACKAGING_OUT}/empty)

install(TARGETS brenquil RUNTIME DESTINATION ${BRENQUIL_INSTALL_BINDIR})
# dlopen needs no execute bit on the module.
install(TARGETS brenquil_module
    LIBRARY DESTINATION ${BRENQUIL_INSTALL_MODULEDIR}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES ${BRENQUIL_PACKAGING_OUT}/brenquil.conf ${BRENQUIL_PACKAGING_OUT}/QelTrace.properties
    DESTINATION ${BRENQUIL_CONFIG_DEST}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Who answers for the package: the Maintainer field and the changelog's
# trailer. A distributor sets its own with -DBRENQUIL_MAINTAINER=...
set(BRENQUIL_MAINTAINER "brenquil maintainers <maintainers@users.noreply.c-seed-7d405135.example>"
    CACHE STRING "Name and address of the package maintainer")

# The changelog: the released entries, and above them, in a build between
# releases, an entry of its own version that tells what changed since the
# last release (packaging/changelog-next).
file(READ ${BRENQUIL_PACKAGING_DIR}/changelog.in BRENQUIL_RELEASED)
string(REGEX MATCH "^brenquil \\(([^)]*)\\)" latest "${BRENQUIL_RELEASED}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog.in begins with no entry of the release ${PROJECT_VERSION}")
endif()
set(BRENQUIL_CHANGELOG_SNAPSHOT "")
if(NOT BRENQUIL_DEBIAN_VERSION STREQUAL PROJECT_VERSION)
    file(READ ${BRENQUIL_PACKAGING_DIR}/changelog-next next)
    if(BRENQUIL_VERSION_COMMIT)
        set(built "  * Built from commit ${BRENQUIL_VERSION_COMMIT}, between releases.\n")
        set(date "${BRENQUIL_VERSION_DATE}")
    else()
        set(built "  * Built between releases.\n")
        # SOURCE_DATE_EPOCH, where set, makes it the same on every build.
        string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    endif()
    set(BRENQUIL_CHANGELOG_SNAPSHOT
        "brenquil (${BRENQUIL_DEBIAN_VERSION}) UNRELEASED; urgency=medium\n\n${next}${built}\n -- @BRENQUIL_MAINTAINER@  ${date}\n\n")
endif()
file(CONFIGURE OUTPUT ${BRENQUIL_PACKAGING_OUT}/changelog
    CONTENT "${BRENQUIL_CHANGELOG_SNAPSHOT}${BRENQUIL_RELEASED}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${BRENQUIL_PACKAGING_DIR}/changelog.in ${BRENQUIL_PACKAGING_DIR}/changelog-next)
configure_file(${BRENQUIL_PACKAGING_DIR}/logrotate.in ${BRENQUIL_PACKAGING_OUT}/logrotate @ONLY)

# Manual and changelog compressed as Debian installs them: -n keeps the
# file's name and time out, so the same sources give the same bytes.
find_program(BRENQUIL_GZIP gzip REQUIRED)
set(BRENQUIL_COMPRESSED)
foreach(pair "${CMAKE_SOURCE_DIR}/docs/brenquil.1|brenquil.1.gz" "${BRENQUIL_PACKAGING_OUT}/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 compressed)
    add_custom_command(OUTPUT ${BRENQUIL_PACKAGING_OUT}/${compressed}
        COMMAND ${BRENQUIL_GZIP} -9nc ${source} > ${BRENQUIL_PACKAGING_OUT}/${compressed}
        DEPENDS ${source} VERBATIM)
    list(APPEND BRENQUIL_COMPRESSED ${BRENQUIL_PACKAGING_OUT}/${compressed})
endforeach()
add_custom_target(brenquil_compressed_docs ALL DEPENDS ${BRENQUIL_COMPRESSED})

install(FILES ${BRENQUIL_PACKAGING_OUT}/brenquil.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/qelcli.xsd ${CMAKE_SOURCE_DIR}/docs/example-input.xml
    ${BRENQUIL_PACKAGING_DIR}/copyright ${BRENQUIL_PACKAGING_OUT}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${BRENQUIL_PACKAGING_DIR}/examples/brenquil.cron DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The snapshot service and timer of one exploiter, templates named after it:
# installed where systemd finds a package's units, enabled by nobody but
# the administrator, for each exploiter that wants them.
set(BRENQUIL_LAUNCHER_PATH ${CMAKE_INSTALL_PREFIX}/${BRENQUIL_INSTALL_BINDIR}/brenquil)
configure_file(${BRENQUIL_PACKAGING_DIR}/systemd/brenquil-snapshot@.service.in
    ${BRENQUIL_PACKAGING_OUT}/systemd/brenquil-snapshot@.service @ONLY)
install(FILES ${BRENQUIL_PACKAGING_OUT}/systemd/brenquil-snapshot@.service
    ${BRENQUIL_PACKAGING_DIR}/systemd/brenquil-snapshot@.timer
    DESTINATION lib/systemd/system
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${BRENQUIL_PACKAGING_OUT}/logrotate DESTINATION ${BRENQUIL_LOGROTATE_DEST} RENAME brenquil
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Empty, root-owned directories for the state and the log: setup creates
# each exploiter's directory below the cache base, and the log file is
# created at the first traced run.
set(BRENQUIL_DIR_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${BRENQUIL_PACKAGING_OUT}/empty/ DESTINATION ${BRENQUIL_STATE_DEST}
    DIRECTORY_PERMISSIONS ${BRENQUIL_DIR_PERMISSIONS})
install(DIRECTORY ${BRENQUIL_PACKAGING_OUT}/empty/ DESTINATION ${BRENQUIL_LOG_DEST}
    DIRECTORY_PERMISSIONS ${BRENQUIL_DIR_PERMISSIONS})

# Checks of the documents and of the installed tree, with the other tests.
if(BRENQUIL_TESTS)
    find_program(BRENQUIL_XMLLINT xmllint)
    find_program(BRENQUIL_GROFF groff)
    if(BRENQUIL_XMLLINT)
        add_test(NAME docs_example_input_validates
            COMMAND ${BRENQUIL_XMLLINT} --noout --schema ${CMAKE_SOURCE_DIR}/docs/qelcli.xsd
                ${CMAKE_SOURCE_DIR}/docs/example-input.xml)
    endif()
    if(BRENQUIL_GROFF)
        add_test(NAME docs_manual_renders_clean
            COMMAND ${BRENQUIL_GROFF} -man -ww -z ${CMAKE_SOURCE_DIR}/docs/brenquil.1)
        set_tests_properties(docs_manual_renders_clean PROPERTIES FAIL_REGULAR_EXPRESSION "warning|error")
    endif()
    add_test(NAME install_tree_runs
        COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSTAGE=${CMAKE_BINARY_DIR}/install-check
            -DPREFIX=${CMAKE_INSTALL_PREFIX} -DCONFIG_DIR=${BRENQUIL_CONFIG_DIR}
            -P ${BRENQUIL_PACKAGING_DIR}/check-install-tree.cmake)
    # A build of its own, configured for a scratch prefix and installed
    # there: the installed program finds its configuration, cache base and
    # log without BRENQUIL_CONFIG.
    add_test(NAME install_prefix_cycle
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK=${CMAKE_BINARY_DIR}/prefix-check
            -DGENERATOR=${CMAKE_GENERATOR} -P ${BRENQUIL_PACKAGING_DIR}/check-prefix-install.cmake)
    set_tests_properties(install_prefix_cycle PROPERTIES TIMEOUT 600)
endif()

# Debian package -------------------------------------------------------------

if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
    return()
endif()

configure_file(${BRENQUIL_PACKAGING_DIR}/postrm.in ${BRENQUIL_PACKAGING_OUT}/deb/postrm @ONLY)
file(WRITE ${BRENQUIL_PACKAGING_OUT}/deb/conffiles
    "${BRENQUIL_CONFIG_DIR}/brenquil.conf\n${BRENQUIL_CONFIG_DIR}/QelTrace.properties\n"
    "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/brenquil\n")
# Our own postinst, so that CPack adds none: its default one runs ldconfig
# for the module below /usr/lib, which nothing looks up through the cache.
configure_file(${BRENQUIL_PACKAGING_DIR}/postinst ${BRENQUIL_PACKAGING_OUT}/deb/postinst COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenquil)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${BRENQUIL_DEBIAN_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network-connection scanner for Linux")
set(CPACK_PACKAGE_DESCRIPTION
    "brenquil records which of a set of watched programs open which network\n"
    "connections, and when. A managing product installs an XML input naming\n"
    "the programs and the connections of interest, takes snapshots of the\n"
    "kernel's socket tables at intervals and collects the accumulated records\n"
    "as an XML report.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${BRENQUIL_MAINTAINER}")
# The package holds exactly the configured install tree; build it from a
# tree configured with -DCMAKE_INSTALL_PREFIX=/usr (scripts/check-package).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) derives libc6, libstdc++6, libgcc-s1, libexpat1
# and zlib1g with their minimum versions from the installed binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without it the trace log is never rotated (brenquil itself never cuts it).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${BRENQUIL_PACKAGING_OUT}/deb/conffiles ${BRENQUIL_PACKAGING_OUT}/deb/postinst ${BRENQUIL_PACKAGING_OUT}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
