# Configures the tree (without its tests) twice, more than a second apart, and
# fails when the build data header changed in between; then checks the time it
# carries: the commit's, or SOURCE_DATE_EPOCH's when that is set.
#   cmake -DSOURCE=TREE -DWORK=FOLDER -DGENERATOR=NAME -P build_info_stable.cmake
set(header ${WORK}/tools/lockhost/generated/lockhost_build_info.h)

function(configure)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARGN}
            ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR} -DBUILD_TESTING=OFF
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "configuring ${SOURCE} failed:\n${output}")
    endif()
endfunction()

function(expect_time expected)
    file(STRINGS ${header} line REGEX "LOCKHOST_BUILD_TIME")
    if(NOT line MATCHES "\"${expected}\"")
        message(FATAL_ERROR "expected the build time ${expected}, the header has: ${line}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
configure(--unset=SOURCE_DATE_EPOCH)
file(READ ${header} first)
file(TIMESTAMP ${header} firstWritten "%s")
# A time taken from the clock would differ now.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
configure(--unset=SOURCE_DATE_EPOCH)
file(READ ${header} second)
file(TIMESTAMP ${header} secondWritten "%s")
if(NOT first STREQUAL second OR NOT firstWritten STREQUAL secondWritten)
    message(FATAL_ERROR "configuring again rewrote ${header}:\n${first}\nbecame\n${second}")
endif()

execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${SOURCE}
    RESULT_VARIABLE result OUTPUT_VARIABLE commitEpoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(result EQUAL 0)
    set(ENV{SOURCE_DATE_EPOCH} ${commitEpoch})
    string(TIMESTAMP commitTime "%Y-%m-%dT%H:%M:%SZ" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
    expect_time(${commitTime})
else()
    expect_time(unknown)
endif()

configure(SOURCE_DATE_EPOCH=86400)
expect_time(1970-01-02T00:00:00Z)
