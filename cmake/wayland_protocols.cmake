# wayland_protocol_sources(OUT XML...): the client code wayland-scanner writes
# for each protocol XML, into the build folder's wayland/ (its headers found
# there), as a list of sources for OUT.
function(wayland_protocol_sources out)
  set(sources)
  foreach(xml ${ARGN})
    get_filename_component(name ${xml} NAME_WE)
    set(header ${CMAKE_CURRENT_BINARY_DIR}/wayland/${name}-client-protocol.h)
    set(code ${CMAKE_CURRENT_BINARY_DIR}/wayland/${name}-protocol.c)
    add_custom_command(
      OUTPUT ${header} ${code}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/wayland
      COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
      COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
      DEPENDS ${xml} VERBATIM)
    list(APPEND sources ${code} ${header})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
