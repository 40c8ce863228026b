# The package version, in the form Debian orders (dpkg --compare-versions):
#
#   1.0.0                   the release itself: a build of the commit tagged
#                           v1.0.0, or of a tree without git (a tarball)
#   1.0.0+git20270104.277   a build between releases: the date of its commit
#                           (UTC) and the count of commits up to it, so that a
#                           later commit's build upgrades an earlier one's and
#                           the next release (1.0.1, 1.1.0) upgrades both
#
# PROJECT_VERSION names the last release and stays numeric. Making a release:
# set it in project(), move packaging/changelog-next into a new entry at the
# top of packaging/changelog.in, commit, and tag the commit v<version>.
#
#   -DBRENQUIL_VERSION_SUFFIX=+git20270104.277   the suffix given, not derived
#
# Sets BRENQUIL_DEBIAN_VERSION, BRENQUIL_VERSION_COMMIT (the commit, empty
# without git) and BRENQUIL_VERSION_DATE (the commit's date as a changelog
# trailer writes it, empty without git).

set(BRENQUIL_VERSION_SUFFIX "" CACHE STRING
    "Suffix of the package version after the release, e.g. +git20270104.277; empty: derived from git")

set(BRENQUIL_VERSION_COMMIT "")
set(BRENQUIL_VERSION_DATE "")
set(derived_suffix "")

# Only the repository of this source tree: a tarball unpacked inside some
# other repository must not take that one's commits.
find_package(Git QUIET)
set(git_top "")
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE git_top
        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    # A repository without a commit yet has no version to give either.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet HEAD
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE head_rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT head_rc EQUAL 0)
        set(git_top "")
    endif()
endif()
file(REAL_PATH "${CMAKE_SOURCE_DIR}" source_real)
if(git_top)
    file(REAL_PATH "${git_top}" git_top)
endif()

if(git_top STREQUAL source_real)
    function(brenquil_git out)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${GIT_EXECUTABLE} ${ARGN}
            WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE text
            ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "git ${ARGN} failed: ${error}")
        endif()
        set(${out} "${text}" PARENT_SCOPE)
    endfunction()
    brenquil_git(BRENQUIL_VERSION_COMMIT rev-parse --short=12 HEAD)
    brenquil_git(BRENQUIL_VERSION_DATE log -1 --format=%cD HEAD)
    brenquil_git(tags tag --points-at HEAD)
    string(REPLACE "\n" ";" tags "${tags}")
    if(NOT "v${PROJECT_VERSION}" IN_LIST tags)
        brenquil_git(day log -1 --format=%cd --date=format-local:%Y%m%d HEAD)
        brenquil_git(count rev-list --count HEAD)
        set(derived_suffix "+git${day}.${count}")
        brenquil_git(shallow rev-parse --is-shallow-repository)
        if(shallow STREQUAL "true")
            message(WARNING "A shallow clone counts only the commits it holds (${count}): "
                "its version ${PROJECT_VERSION}${derived_suffix} orders by date alone")
        endif()
    endif()
    # A commit or a checkout configures again, so that the version follows
    # the tree (a tag made later is seen at the next configure).
    foreach(path HEAD logs/HEAD)
        brenquil_git(git_path rev-parse --git-path ${path})
        get_filename_component(git_path "${git_path}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
        if(EXISTS "${git_path}")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_path}")
        endif()
    endforeach()
endif()

if(BRENQUIL_VERSION_SUFFIX STREQUAL "")
    set(suffix "${derived_suffix}")
else()
    set(suffix "${BRENQUIL_VERSION_SUFFIX}")
endif()
# What dpkg takes in a version without epoch or revision after the release:
# "+" sorts after it, "~" before.
if(NOT suffix MATCHES "^([+~][A-Za-z0-9.+~]*)?$")
    message(FATAL_ERROR "BRENQUIL_VERSION_SUFFIX '${suffix}' is no version suffix: it starts with + "
        "(after the release) or ~ (before it) and holds letters, digits, '.', '+' and '~' only")
endif()
set(BRENQUIL_DEBIAN_VERSION "${PROJECT_VERSION}${suffix}")
message(STATUS "Package version: ${BRENQUIL_DEBIAN_VERSION}")
