# What makes a clean build of each test stage quicker without changing what it
# builds: a faster linker where the toolchain takes one.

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
