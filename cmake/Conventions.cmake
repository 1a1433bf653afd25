# Qt's guards against implicit text conversions and the old keywords, and the
# warnings the tree is kept free of. CI builds with LOCK_WERROR=ON.
option(LOCK_WERROR "Treat compiler warnings as errors" OFF)

function(lock_enforce_conventions target)
    target_compile_definitions(${target} PRIVATE
        QT_NO_CAST_FROM_ASCII
        QT_NO_CAST_TO_ASCII
        QT_NO_URL_CAST_FROM_STRING
        QT_NO_CAST_FROM_BYTEARRAY
        QT_USE_QSTRINGBUILDER
        QT_NO_FOREACH
        QT_NO_KEYWORDS)
    target_compile_options(${target} PRIVATE -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
    if(LOCK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
