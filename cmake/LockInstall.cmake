# Installs liblock, the host libraries, their public headers, a CMake package
# (find_package(lock) then link lock::lock) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(LOCK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lock)
set(lock_install_targets lock logs database)
foreach(optional IN ITEMS http)
    if(TARGET ${optional})
        list(APPEND lock_install_targets ${optional})
    endif()
endforeach()

install(TARGETS ${lock_install_targets} EXPORT lockTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock)

# Public headers: everything but the library's internal helpers.
function(lock_install_headers folder destination)
    file(GLOB headers ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    list(FILTER headers EXCLUDE REGEX "/(logrecord|jsontext)\\.h$")
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${destination})
endfunction()
lock_install_headers(server/lock/lock lock)
lock_install_headers(server/utility lock)
lock_install_headers(host/logs lock/logs)
lock_install_headers(host/database lock/database)
install(FILES ${PROJECT_BINARY_DIR}/server/lock_export.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock)
install(FILES ${PROJECT_BINARY_DIR}/host/logs/logs_export.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock/logs)
install(FILES ${PROJECT_BINARY_DIR}/host/database/database_export.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock/database)
if(TARGET http)
    lock_install_headers(host/http lock/http)
    install(FILES ${PROJECT_BINARY_DIR}/host/http/http_export.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock/http)
endif()

install(EXPORT lockTargets NAMESPACE lock:: DESTINATION ${LOCK_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lockConfig.cmake.in
    ${PROJECT_BINARY_DIR}/lockConfig.cmake INSTALL_DESTINATION ${LOCK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lockConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lockConfig.cmake ${PROJECT_BINARY_DIR}/lockConfigVersion.cmake
    DESTINATION ${LOCK_INSTALL_CMAKEDIR})

file(RELATIVE_PATH LOCK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/lock.pc.in ${PROJECT_BINARY_DIR}/lock.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lock.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
