# Copies the shipped resources into the build's Resources/ folder: the project's
# own files from Resources/ and the Geist font from the pinned npm package.
set(_geist ${CMAKE_SOURCE_DIR}/tools/resources/node_modules/geist/dist/fonts/geist-sans)
if(NOT EXISTS ${_geist}/Geist-Medium.ttf)
  message(FATAL_ERROR "The Geist font is missing: run scripts/setup first.")
endif()

set(_outputs)
# Geist.ttf is the regular face (the file the resource root is recognised by);
# the other static faces give the weights the views ask for.
foreach(face Regular Medium SemiBold Bold)
  if(face STREQUAL "Regular")
    set(_dest ${SYLVARIN_RESOURCES_DIR}/Geist.ttf)
  else()
    set(_dest ${SYLVARIN_RESOURCES_DIR}/Geist-${face}.ttf)
  endif()
  add_custom_command(OUTPUT ${_dest}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_geist}/Geist-${face}.ttf ${_dest}
    DEPENDS ${_geist}/Geist-${face}.ttf VERBATIM)
  list(APPEND _outputs ${_dest})
endforeach()
add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/Geist-LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${CMAKE_SOURCE_DIR}/tools/resources/node_modules/geist/LICENSE.txt
          ${SYLVARIN_RESOURCES_DIR}/Geist-LICENSE.txt
  VERBATIM)
list(APPEND _outputs ${SYLVARIN_RESOURCES_DIR}/Geist-LICENSE.txt)
add_custom_target(sylvarin_resources ALL DEPENDS ${_outputs})
