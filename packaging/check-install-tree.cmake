# Installs the build tree into a scratch DESTDIR and runs the installed
# launcher, which must find its module through its own location.
#
#   cmake -DBUILD_DIR=... -DSTAGE=... -DPREFIX=... -DCONFIG_DIR=... -P check-install-tree.cmake
#
# DESTDIR, never --prefix: with the prefix /usr the configuration has an
# absolute destination (/etc/brenquil) that --prefix would not move.

foreach(var BUILD_DIR STAGE PREFIX CONFIG_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install "${BUILD_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(root "${STAGE}${PREFIX}")
foreach(file bin/brenquil lib/brenquil/libbrenquil.so share/man/man1/brenquil.1.gz
        share/doc/brenquil/qelcli.xsd share/doc/brenquil/example-input.xml share/doc/brenquil/copyright
        share/doc/brenquil/changelog.gz share/doc/brenquil/examples/brenquil.cron
        lib/systemd/system/brenquil-snapshot@.service lib/systemd/system/brenquil-snapshot@.timer)
    if(NOT EXISTS "${root}/${file}")
        message(FATAL_ERROR "not installed: ${root}/${file}")
    endif()
endforeach()
foreach(file brenquil.conf QelTrace.properties)
    if(NOT EXISTS "${STAGE}${CONFIG_DIR}/${file}")
        message(FATAL_ERROR "not installed: ${STAGE}${CONFIG_DIR}/${file}")
    endif()
endforeach()

file(READ "${root}/lib/systemd/system/brenquil-snapshot@.service" service)
if(NOT service MATCHES "\nExecStart=${PREFIX}/bin/brenquil snapshot -id %i\n")
    message(FATAL_ERROR "installed snapshot service does not start ${PREFIX}/bin/brenquil:\n${service}")
endif()

file(READ "${STAGE}${CONFIG_DIR}/brenquil.conf" conf)
if(NOT conf MATCHES "\nbrenquil\\.cache_dir = /[^\n]*/\n")
    message(FATAL_ERROR "installed brenquil.conf sets no cache base ending in /:\n${conf}")
endif()

execute_process(COMMAND "${root}/bin/brenquil" -h
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\nUsage:\n")
    message(FATAL_ERROR "installed brenquil -h: exit ${rc}\n${out}${err}")
endif()

file(REMOVE_RECURSE "${STAGE}")
