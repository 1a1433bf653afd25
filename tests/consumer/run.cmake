# Installs the build tree into a temporary prefix, then builds and runs the
# consumer against it, once through find_package(lock) and once through pkg-config.
# A cross build hands over its TOOLCHAIN file and EMULATOR: the consumer is
# built for the same machine and run through the emulator; pkg-config then reads
# that machine's .pc files (LIBRARY_ARCHITECTURE) instead of the build machine's.
# The prefix joins the toolchain's find roots, as a staging folder would.
# LIBDIR, RUNTIME_LIBDIR: the install folders of the CMake and pkg-config
# files and of the shared libraries, relative to the prefix.
set(toolchain_arguments)
if(TOOLCHAIN)
    set(roots ${EXTRA_ROOT} ${WORK}/prefix)
    string(REPLACE ";" "\\;" roots "${roots}")
    list(APPEND toolchain_arguments --toolchain ${TOOLCHAIN} "-DLOCK_ARM64_EXTRA_ROOT=${roots}")
endif()
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
    message(FATAL_ERROR "cmake --install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja -DCMAKE_PREFIX_PATH=${WORK}/prefix
                        ${toolchain_arguments}
                RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "building the consumer failed")
endif()
set(ENV{LD_LIBRARY_PATH} ${WORK}/prefix/${RUNTIME_LIBDIR})
execute_process(COMMAND ${EMULATOR} ${WORK}/build/consumer RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "the consumer failed: ${rc}")
endif()
set(ENV{PKG_CONFIG_PATH} ${WORK}/prefix/${LIBDIR}/pkgconfig)
if(TOOLCHAIN)
    set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
endif()
execute_process(COMMAND pkg-config --cflags --libs lock OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
    message(FATAL_ERROR "pkg-config --cflags --libs lock failed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CXX} -std=c++17 -fPIC ${SOURCE}/main.cpp -o ${WORK}/consumer-pc ${flags} RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "building the consumer through pkg-config failed")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK}/consumer-pc RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "the pkg-config consumer failed: ${rc}")
endif()
