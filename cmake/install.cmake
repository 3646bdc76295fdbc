# Install rules and the package config. After `cmake --install`, a consumer's
#   find_package(zem_sync CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE zem::sync)
# gets the same zem:: targets that the build tree offers as ALIAS targets.
# Everything about installing lives here, so the module CMakeLists files
# stay about building.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zem_sync")
# The headers are included as <zem/<module>/<name>.h>: the prefix of our own
# keeps them apart from a consumer's headers of the same names.
set(ZEM_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

# The modules whose headers are public: each keeps them in
# include/zem/<module>/. The platform layer and the settings store's JSON
# reader are implementation: consumers never include them.
set(ZEM_PUBLIC_MODULES support settings_store sync)

# The libraries that consumers name.
set(ZEM_PACKAGE_TARGETS zem_sync zem_settings_store)

# zem_collect_link_closure(OUT TARGET...): TARGET and every library of this
# project that it links, directly or not. The libraries are static, so a
# consumer links their private dependencies as well: all of them are
# installed and exported.
function(zem_collect_link_closure out)
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    if(NOT TARGET "${item}")
      continue()  # a plain library name, a linker flag or a generator expression
    endif()
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      set(item "${aliased}")
    endif()
    get_target_property(imported "${item}" IMPORTED)
    if(imported OR item IN_LIST seen)
      continue()  # imported targets come from the consumer's own find_dependency
    endif()
    list(APPEND seen "${item}")
    get_target_property(type "${item}" TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links "${item}" INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links "${item}" LINK_LIBRARIES)
    endif()
    if(links)
      foreach(link IN LISTS links)
        # Links made from another directory carry "::@(id)" markers.
        if(NOT link MATCHES "^::@")
          list(APPEND queue "${link}")
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

zem_collect_link_closure(ZEM_EXPORTED_TARGETS ${ZEM_PACKAGE_TARGETS})

foreach(target IN LISTS ZEM_EXPORTED_TARGETS)
  # zem_sync -> zem::sync
  string(REGEX REPLACE "^zem_" "" export_name "${target}")
  set_target_properties(${target} PROPERTIES EXPORT_NAME "${export_name}")
  # The modules name their include directory in the source tree; installed,
  # it is the package's include directory, and only for modules whose
  # headers are installed.
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set(rewritten "")
    foreach(dir IN LISTS dirs)
      if(IS_ABSOLUTE "${dir}")
        list(APPEND rewritten "$<BUILD_INTERFACE:${dir}>")
      else()
        list(APPEND rewritten "${dir}")
      endif()
    endforeach()
    if(export_name IN_LIST ZEM_PUBLIC_MODULES)
      list(APPEND rewritten "$<INSTALL_INTERFACE:${ZEM_INSTALL_INCLUDEDIR}>")
    endif()
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${rewritten}")
  endif()
endforeach()

foreach(module IN LISTS ZEM_PUBLIC_MODULES)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/common/${module}/include/zem/${module}"
    DESTINATION "${ZEM_INSTALL_INCLUDEDIR}/zem" FILES_MATCHING PATTERN "*.h")
endforeach()

install(TARGETS ${ZEM_EXPORTED_TARGETS} EXPORT zem_sync_targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  OBJECTS DESTINATION "${CMAKE_INSTALL_LIBDIR}/zem-objects")
install(EXPORT zem_sync_targets
  NAMESPACE zem::
  FILE zem_sync-targets.cmake
  DESTINATION "${ZEM_INSTALL_CMAKEDIR}")

install(TARGETS zem-sync RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/zem_sync-config.cmake.in"
  "${PROJECT_BINARY_DIR}/zem_sync-config.cmake"
  INSTALL_DESTINATION "${ZEM_INSTALL_CMAKEDIR}")
# 0.x: a new minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zem_sync-config-version.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/zem_sync-config.cmake"
  "${PROJECT_BINARY_DIR}/zem_sync-config-version.cmake"
  DESTINATION "${ZEM_INSTALL_CMAKEDIR}")
