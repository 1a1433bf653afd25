# LOCK_SANITIZERS: a comma-separated list handed to -fsanitize, e.g. "address,undefined" or "thread".
set(LOCK_SANITIZERS "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(LOCK_SANITIZERS)
    add_compile_options(-fsanitize=${LOCK_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${LOCK_SANITIZERS})
endif()
