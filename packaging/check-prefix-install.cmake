# Configures, builds and installs the program for a scratch prefix, then
# runs a setup, snapshot, report and clean cycle of the installed program
# with BRENQUIL_CONFIG unset: it must read PREFIX/etc/brenquil/brenquil.conf,
# keep its state under PREFIX/var/lib/brenquil/ and trace each run's result
# to PREFIX/var/log/brenquil/brenquil.log.
#
#   cmake -DSOURCE_DIR=... -DWORK=... -DGENERATOR=... -P check-prefix-install.cmake

foreach(var SOURCE_DIR WORK GENERATOR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

set(prefix "${WORK}/prefix")
file(REMOVE_RECURSE "${WORK}")

function(run_or_fail what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
    endif()
endfunction()

run_or_fail("configure" ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK}/build" -G "${GENERATOR}"
    -DCMAKE_BUILD_TYPE=Debug -DBRENQUIL_TESTS=OFF -DBRENQUIL_BENCH=OFF "-DCMAKE_INSTALL_PREFIX=${prefix}")
run_or_fail("build" ${CMAKE_COMMAND} --build "${WORK}/build" -j 2 --target brenquil brenquil_compressed_docs)
run_or_fail("install" ${CMAKE_COMMAND} --install "${WORK}/build")

# The installed launcher as the signed program: a name that names a file, so
# setup has nothing to tell about the input.
file(WRITE "${WORK}/input.xml"
    "<QelCli><NetSignatures><NetSignature guid=\"g\" name=\"${prefix}/bin/brenquil\"/></NetSignatures></QelCli>\n")
set(brenquil ${CMAKE_COMMAND} -E env --unset=BRENQUIL_CONFIG "${prefix}/bin/brenquil")
run_or_fail("setup" ${brenquil} setup -id cycle -i "${WORK}/input.xml")
foreach(file signatures.dat netconfig.dat)
    if(NOT EXISTS "${prefix}/var/lib/brenquil/cycle/${file}")
        message(FATAL_ERROR "setup left no ${prefix}/var/lib/brenquil/cycle/${file}")
    endif()
endforeach()
run_or_fail("snapshot" ${brenquil} snapshot -id cycle)
run_or_fail("report" ${brenquil} report -id cycle -o "${WORK}/report.xml")
if(NOT EXISTS "${WORK}/report.xml")
    message(FATAL_ERROR "report left no ${WORK}/report.xml")
endif()
run_or_fail("clean" ${brenquil} clean -id cycle)

set(log "${prefix}/var/log/brenquil/brenquil.log")
if(NOT EXISTS "${log}")
    message(FATAL_ERROR "the installed program traced nothing to ${log}")
endif()
# The installed level writes the result line of every run and nothing more.
file(READ "${log}" trace)
foreach(mode setup snapshot report clean)
    if(NOT trace MATCHES " MIN [^ ]+ CNetScanner::Process - ${mode} ended with code='eNetOk'")
        message(FATAL_ERROR "${log} has no result line of ${mode}:\n${trace}")
    endif()
endforeach()
file(STRINGS "${log}" lines)
list(LENGTH lines count)
if(NOT count EQUAL 4)
    message(FATAL_ERROR "${log} holds ${count} lines for 4 runs:\n${trace}")
endif()

file(REMOVE_RECURSE "${WORK}")
