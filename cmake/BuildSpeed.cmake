# What makes a clean build of each test stage quicker without changing what it
# builds: a faster linker where the toolchain takes one, and QtCore's headers
# precompiled once per build folder, for the test programs and for the libraries.

# mold, else lld: the ~80 programs and libraries of a build link in a fraction
# of GNU ld's time. Debian's cross gcc finds no ld.mold of its own for
# -fuse-ld=mold, but takes mold through -B, as the native one does.
option(LOCK_FAST_LINKER "Link with mold or lld where the toolchain takes one" ON)
if(LOCK_FAST_LINKER)
    include(CheckLinkerFlag)
    set(LOCK_LINKER_FLAG "")
    foreach(candidate IN ITEMS "-fuse-ld=mold" "-B/usr/libexec/mold" "-fuse-ld=lld")
        string(MAKE_C_IDENTIFIER "LOCK_LINKS_WITH_${candidate}" result)
        check_linker_flag(CXX "${candidate}" ${result})
        if(${result})
            set(LOCK_LINKER_FLAG "${candidate}")
            break()
        endif()
    endforeach()
    if(LOCK_LINKER_FLAG)
        add_link_options(${LOCK_LINKER_FLAG})
        message(STATUS "Linking with ${LOCK_LINKER_FLAG}")
    endif()
endif()

# Compile through ccache where it is installed. Off by default: it helps only a
# build folder built again with the same flags, and the stages' times are
# taken from an empty cache.
option(LOCK_CCACHE "Compile through ccache where installed" OFF)
if(LOCK_CCACHE)
    find_program(LOCK_CCACHE_PROGRAM ccache)
    if(LOCK_CCACHE_PROGRAM)
        # The precompiled header is used by the compiles, so its defines and
        # timestamps have to be allowed for a cached result to be reused.
        set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
            CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${LOCK_CCACHE_PROGRAM})
    endif()
endif()

# A test program spends most of its compile in Qt's headers. They are
# precompiled once, by lock_test_pch, and every test reuses that header.
# GCC takes a precompiled header only where no macro it depends on differs (it
# warns, with -Winvalid-pch, which CMake adds, and the warnings are errors in
# the plain stage): so only QtCore's headers, which depend on none of the
# test-specific macros (QT_TESTCASE_BUILDDIR, QT_NETWORK_LIB and the like),
# and the donor defines no more than every test does. Clang refuses such a
# header outright, so it is GCC only.
option(LOCK_PCH "Precompile QtCore's headers for the tests (GCC)" ON)

# lock_speed_up_test(<target>): the build-time properties of one test program.
function(lock_speed_up_test target)
    if(NOT LOCK_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        return()
    endif()
    if(NOT TARGET lock_test_pch)
        # An executable, so that it is compiled with the test programs' flags (-fPIE).
        file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/lock_test_pch.cpp CONTENT "int main() { return 0; }\n")
        add_executable(lock_test_pch ${PROJECT_BINARY_DIR}/lock_test_pch.cpp)
        set_target_properties(lock_test_pch PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
        target_link_libraries(lock_test_pch PRIVATE Qt6::Core)
        target_precompile_headers(lock_test_pch PRIVATE <QtCore/QtCore>)
    endif()
    target_precompile_headers(${target} REUSE_FROM lock_test_pch)
    # The tests include their own moc output, so moc's compilation unit is all
    # but empty: loading the header would cost it more than it saves.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# lock_speed_up_libraries(<folder>...): the same for the libraries added under these
# folders that keep the tree's conventions (lock_enforce_conventions), which
# set macros QtCore depends on: their own donor, lock_library_pch, keeps them
# too, and is a library, compiled with the libraries' flags (-fPIC).
function(lock_speed_up_libraries)
    if(NOT LOCK_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        return()
    endif()
    set(folders ${ARGN})
    set(targets)
    while(folders)
        list(POP_FRONT folders folder)
        get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subfolders})
        get_property(found DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        list(APPEND targets ${found})
    endwhile()
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(definitions ${target} COMPILE_DEFINITIONS)
        if(NOT type MATCHES "^(SHARED|STATIC)_LIBRARY$" OR NOT "QT_NO_KEYWORDS" IN_LIST definitions)
            continue()
        endif()
        if(NOT TARGET lock_library_pch)
            file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/lock_library_pch.cpp CONTENT "namespace { }\n")
            add_library(lock_library_pch STATIC ${PROJECT_BINARY_DIR}/lock_library_pch.cpp)
            set_target_properties(lock_library_pch PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
            target_link_libraries(lock_library_pch PRIVATE Qt6::Core)
            lock_enforce_conventions(lock_library_pch)
            target_precompile_headers(lock_library_pch PRIVATE <QtCore/QtCore>)
        endif()
        target_precompile_headers(${target} REUSE_FROM lock_library_pch)
    endforeach()
endfunction()
