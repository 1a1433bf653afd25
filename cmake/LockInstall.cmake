# Installs liblock, the host libraries, their public headers, a CMake package
# (find_package(lock) then link lock::lock) and a pkg-config file; beside them
# the host program lockhost with the libraries only it links, its systemd unit
# and the documentation. What only a build against liblock needs (headers, the
# CMake and pkg-config files, the link names) is the component devel, which the
# Debian package leaves out.
include(CMakePackageConfigHelpers)

# Each installed binary finds the project's libraries relative to itself, so a
# tree installed under any prefix runs without LD_LIBRARY_PATH.
file(RELATIVE_PATH LOCK_BINDIR_TO_LIBDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${LOCK_INSTALL_RUNTIME_LIBDIR})
set_target_properties(lockhost PROPERTIES INSTALL_RPATH "$ORIGIN/${LOCK_BINDIR_TO_LIBDIR}")
set_target_properties(lock clock logs database http knx configservice PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(mqtt PROPERTIES INSTALL_RPATH "$ORIGIN")

set(LOCK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lock)
install(TARGETS lock clock logs database http EXPORT lockTargets
    LIBRARY DESTINATION ${LOCK_INSTALL_RUNTIME_LIBDIR} NAMELINK_COMPONENT devel
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock)

# Public headers, listed one by one: a new header is installed only once it is
# added here. The internal helpers (jsontext.h, and host/logs/logrecord.h) stay out.
# LockDocs documents the same list.
set(LOCK_PUBLIC_HEADERS
    ${PROJECT_SOURCE_DIR}/server/lock/lock/lock_t.h
    ${PROJECT_SOURCE_DIR}/server/lock/lock/lock_holds_t.h
    ${PROJECT_SOURCE_DIR}/server/lock/lock/lock_runs_t.h
    ${PROJECT_SOURCE_DIR}/server/lock/lock/lock_dry_run_t.h
    ${PROJECT_SOURCE_DIR}/server/utility/cnfserver.h
    ${PROJECT_SOURCE_DIR}/server/utility/http_read_config_server_t.h
    ${PROJECT_SOURCE_DIR}/server/utility/orvane_option_t.h
    ${PROJECT_SOURCE_DIR}/server/utility/thread_relay_t.h
    ${PROJECT_SOURCE_DIR}/server/utility/timer_debounce_t.h
    ${PROJECT_SOURCE_DIR}/server/utility/type_configuration_mode_t.h
    ${PROJECT_SOURCE_DIR}/server/utility/utility_t.h)
install(FILES ${LOCK_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/server/lock_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock COMPONENT devel)
install(FILES
    ${PROJECT_SOURCE_DIR}/host/clock/clock_source_t.h
    ${PROJECT_SOURCE_DIR}/host/clock/real_clock_t.h
    ${PROJECT_SOURCE_DIR}/host/clock/simulated_clock_t.h
    ${PROJECT_SOURCE_DIR}/host/clock/single_shot_t.h
    ${PROJECT_BINARY_DIR}/host/clock/clock_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock/clock COMPONENT devel)
install(FILES
    ${PROJECT_SOURCE_DIR}/host/logs/classlogs.h
    ${PROJECT_BINARY_DIR}/host/logs/logs_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock/logs COMPONENT devel)
install(FILES
    ${PROJECT_SOURCE_DIR}/host/database/database_t.h
    ${PROJECT_SOURCE_DIR}/host/database/element_map_t.h
    ${PROJECT_SOURCE_DIR}/host/database/hash_slots_t.h
    ${PROJECT_SOURCE_DIR}/host/database/installation_loader_t.h
    ${PROJECT_SOURCE_DIR}/host/database/object_table_t.h
    ${PROJECT_SOURCE_DIR}/host/database/persistent_t.h
    ${PROJECT_SOURCE_DIR}/host/database/ps_elements_t.h
    ${PROJECT_SOURCE_DIR}/host/database/ps_items_t.h
    ${PROJECT_SOURCE_DIR}/host/database/ps_object_element_t.h
    ${PROJECT_SOURCE_DIR}/host/database/ps_object_item_t.h
    ${PROJECT_SOURCE_DIR}/host/database/realtime_t.h
    ${PROJECT_SOURCE_DIR}/host/database/rt_items_t.h
    ${PROJECT_SOURCE_DIR}/host/database/rt_object_item_t.h
    ${PROJECT_SOURCE_DIR}/host/database/scalar_text_t.h
    ${PROJECT_SOURCE_DIR}/host/database/type_brand_t.h
    ${PROJECT_BINARY_DIR}/host/database/database_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock/database COMPONENT devel)
install(FILES
    ${PROJECT_SOURCE_DIR}/host/http/http_t.h
    ${PROJECT_SOURCE_DIR}/host/http/httpresponse_t.h
    ${PROJECT_BINARY_DIR}/host/http/http_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lock/http COMPONENT devel)

install(EXPORT lockTargets NAMESPACE lock:: DESTINATION ${LOCK_INSTALL_CMAKEDIR} COMPONENT devel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lockConfig.cmake.in
    ${PROJECT_BINARY_DIR}/lockConfig.cmake INSTALL_DESTINATION ${LOCK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lockConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lockConfig.cmake ${PROJECT_BINARY_DIR}/lockConfigVersion.cmake
    DESTINATION ${LOCK_INSTALL_CMAKEDIR} COMPONENT devel)

file(RELATIVE_PATH LOCK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/lock.pc.in ${PROJECT_BINARY_DIR}/lock.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lock.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

# lockhost and what only it links: runtime libraries, no headers, no package.
install(TARGETS lockhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS knx configservice LIBRARY DESTINATION ${LOCK_INSTALL_RUNTIME_LIBDIR} NAMELINK_SKIP)
install(TARGETS mqtt LIBRARY DESTINATION ${LOCK_INSTALL_RUNTIME_LIBDIR} NAMELINK_SKIP)

# systemd looks in <prefix>/lib/systemd/system for /usr and /usr/local alike,
# whatever the library folder is.
set(LOCK_SYSTEMD_UNITDIR lib/systemd/system)
configure_file(${PROJECT_SOURCE_DIR}/examples/lockhost.service.in ${PROJECT_BINARY_DIR}/lockhost.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lockhost.service DESTINATION ${LOCK_SYSTEMD_UNITDIR})

# The pages keep their folders, so that the README's links to docs/ hold.
file(GLOB LOCK_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${LOCK_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
install(FILES ${PROJECT_SOURCE_DIR}/examples/README.md ${PROJECT_SOURCE_DIR}/examples/installation.json
              ${PROJECT_SOURCE_DIR}/examples/demo.script ${PROJECT_SOURCE_DIR}/examples/configuration.json
              ${PROJECT_SOURCE_DIR}/examples/ets-export.csv
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
