# Installs BUILD into WORK/prefix and checks what lands there: lockhost and
# every project library resolve each other through their own run paths (an
# empty LD_LIBRARY_PATH), lockhost runs --help, the bundled example and the
# command line of its systemd unit, the unit names the configured paths and
# passes systemd-analyze verify, and the documentation is complete.
# BINDIR, LIBDIR, RUNTIME_LIBDIR (the shared libraries'), DOCDIR: relative to the prefix; FULL_BINDIR, FULL_DOCDIR: as configured.
cmake_minimum_required(VERSION 3.21)
set(prefix ${WORK}/prefix)
set(lockhost ${prefix}/${BINDIR}/lockhost)
set(libraries lock clock logs database http knx configservice mqtt)

function(fail text)
    message(FATAL_ERROR "${text}")
endfunction()

# Runs the command with an empty LD_LIBRARY_PATH; out: its exit code and output.
function(run out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH= ${ARGN}
        WORKING_DIRECTORY ${WORK} TIMEOUT 30
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    set(${out}_result "${result}" PARENT_SCOPE)
    set(${out} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(config)
if(CONFIG)
    set(config --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} ${config}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result)
    fail("cmake --install ${BUILD} --prefix ${prefix} failed (is the tree built?):\n${output}")
endif()
file(REAL_PATH ${prefix}/${RUNTIME_LIBDIR} libdir)

# lockhost's libraries are installed to run, not to build against.
foreach(path IN ITEMS include/lock/knx include/lock/configservice ${RUNTIME_LIBDIR}/libknx.so ${RUNTIME_LIBDIR}/libconfigservice.so)
    if(EXISTS ${prefix}/${path})
        fail("${path} is installed: lockhost's own libraries come without headers or a link name")
    endif()
endforeach()
file(GLOB targets_files ${prefix}/${LIBDIR}/cmake/lock/lockTargets*.cmake)
foreach(file IN LISTS targets_files)
    file(READ ${file} text)
    if(text MATCHES "lock::(knx|configservice)")
        fail("${file} exports lock::${CMAKE_MATCH_1}, which is lockhost's only")
    endif()
endforeach()

# Each binary must find every project library in the prefix by itself; lockhost
# links them all directly, so the libraries are checked one by one as well.
file(GLOB installed_libraries ${prefix}/${RUNTIME_LIBDIR}/lib*.so.*.*.*)
foreach(binary IN LISTS lockhost installed_libraries)
    if(NOT EXISTS ${binary})
        fail("${binary} is not installed")
    endif()
    run(ldd_output ldd ${binary})
    if(ldd_output_result OR ldd_output MATCHES "not found")
        fail("ldd ${binary} with an empty LD_LIBRARY_PATH:\n${ldd_output}")
    endif()
    string(REGEX MATCHALL "lib[a-z]+\\.so\\.[0-9]+ => [^ ]+" resolved "${ldd_output}")
    foreach(entry IN LISTS resolved)
        string(REGEX MATCH "^lib([a-z]+)\\.so\\.[0-9]+ => (.+)$" _ "${entry}")
        if(CMAKE_MATCH_1 IN_LIST libraries)
            get_filename_component(found ${CMAKE_MATCH_2} DIRECTORY)
            file(REAL_PATH ${found} found)
            if(NOT found STREQUAL libdir)
                fail("${binary} takes lib${CMAKE_MATCH_1} from ${found}, not from ${libdir}")
            endif()
            list(APPEND found_libraries ${CMAKE_MATCH_1})
        endif()
    endforeach()
endforeach()
foreach(library IN LISTS libraries)
    if(NOT library IN_LIST found_libraries)
        fail("no installed binary loads lib${library}")
    endif()
endforeach()

run(help ${lockhost} --help)
if(help_result OR NOT help MATCHES "--installation")
    fail("lockhost --help (exit ${help_result}):\n${help}")
endif()

run(example ${lockhost} --no-config --installation ${SOURCE}/examples/installation.json
    --script ${SOURCE}/examples/demo.script)
if(example_result OR NOT example MATCHES "storm_warning -> wind_alarm = 1")
    fail("lockhost on the bundled example (exit ${example_result}):\n${example}")
endif()

# The unit names the configured paths, so it is read as configured, and run and
# verified as a copy that points into the prefix.
set(unit_file ${prefix}/lib/systemd/system/lockhost.service)
if(NOT EXISTS ${unit_file})
    fail("${unit_file} is not installed")
endif()
file(READ ${unit_file} unit)
string(REGEX MATCH "\nExecStart=[^\n]*" exec_start "${unit}")
string(FIND "${exec_start}" "\nExecStart=${FULL_BINDIR}/lockhost " at)
if(NOT at EQUAL 0)
    fail("${unit_file}: ExecStart is not ${FULL_BINDIR}/lockhost ...:\n${unit}")
endif()
string(LENGTH "\nExecStart=${FULL_BINDIR}/lockhost " length)
string(SUBSTRING "${exec_start}" ${length} -1 unit_arguments)
foreach(argument IN ITEMS "--installation /etc/lockhost/installation.json" "--no-config" "--knx local:/run/knx")
    string(FIND " ${unit_arguments} " " ${argument} " at)
    if(at EQUAL -1)
        fail("${unit_file}: ExecStart lacks ${argument}: ${unit_arguments}")
    endif()
endforeach()
string(FIND "${unit}" "\nDocumentation=file://${FULL_DOCDIR}/README.md\n" at)
if(at EQUAL -1)
    fail("${unit_file}: no Documentation=file://${FULL_DOCDIR}/README.md")
endif()

# The unit's own command line, on the example, a knxd that is not there (never
# the machine's bus) and a script that ends the run at once.
separate_arguments(arguments UNIX_COMMAND "${unit_arguments}")
string(REPLACE "/etc/lockhost/installation.json" "${SOURCE}/examples/installation.json" arguments "${arguments}")
string(REPLACE "local:/run/knx" "local:${WORK}/no-knxd" arguments "${arguments}")
string(REPLACE "/var/lib/lockhost/audit.db" "${WORK}/audit.db" arguments "${arguments}")
file(WRITE ${WORK}/quit.script "quit\n")
run(bus ${lockhost} ${arguments} --script ${WORK}/quit.script)
if(bus_result)
    fail("lockhost with the unit's arguments (exit ${bus_result}): ${arguments}\n${bus}")
endif()

find_program(systemd_analyze systemd-analyze)
if(NOT systemd_analyze)
    message(STATUS "install test: no systemd-analyze here, so the unit is not verified")
else()
    string(REPLACE "${FULL_BINDIR}/" "${prefix}/${BINDIR}/" copy "${unit}")
    string(REPLACE "${FULL_DOCDIR}/" "${prefix}/${DOCDIR}/" copy "${copy}")
    file(WRITE ${WORK}/verify/lockhost.service "${copy}")
    # verify looks for the units a unit requires beside it too: the check is of
    # this unit, not of whether knxd is installed here.
    file(WRITE ${WORK}/verify/knxd.service "[Service]\nExecStart=/bin/true\n")
    execute_process(COMMAND ${systemd_analyze} verify --man=no ${WORK}/verify/lockhost.service
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    # verify warns about unknown keys and bad values, but exits 0.
    if(result OR output MATCHES "lockhost\\.service")
        fail("systemd-analyze verify ${WORK}/verify/lockhost.service (exit ${result}):\n${output}")
    endif()
    if(output)
        message(STATUS "systemd-analyze verify, about other units:\n${output}")
    endif()
endif()

file(GLOB pages RELATIVE ${SOURCE} ${SOURCE}/docs/*.md ${SOURCE}/docs/*.png)
foreach(page IN ITEMS README.md CONTRIBUTING.md ${pages})
    if(NOT EXISTS ${prefix}/${DOCDIR}/${page})
        fail("${page} is not installed in ${prefix}/${DOCDIR}")
    endif()
endforeach()
message(STATUS "install test: ${prefix} holds a lockhost that runs on its own")
