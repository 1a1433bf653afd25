# LOCK_SANITIZERS: a comma-separated list handed to -fsanitize, e.g. "address,undefined" or "thread".
set(LOCK_SANITIZERS "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(LOCK_SANITIZERS)
    add_compile_options(-fsanitize=${LOCK_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${LOCK_SANITIZERS})
endif()

# Line tables are all a sanitizer report or a failing test's trace needs; the
# full debug information of Qt's templates costs a fifth of each build. The
# test stages build with it on.
option(LOCK_LINE_TABLES "Debug information as line tables only" OFF)
if(LOCK_LINE_TABLES)
    add_compile_options(-g1)
endif()
