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

# The project's own resource files.
foreach(file sylvarin.svg VextrelRelay.py)
  add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/Resources/${file} ${SYLVARIN_RESOURCES_DIR}/${file}
    DEPENDS ${CMAKE_SOURCE_DIR}/Resources/${file} VERBATIM)
  list(APPEND _outputs ${SYLVARIN_RESOURCES_DIR}/${file})
endforeach()

# The interface's symbols, Symbols/<name>.svg under the names the views use,
# each drawn from one icon of the pinned lucide-static package.
set(_lucide ${CMAKE_SOURCE_DIR}/tools/resources/node_modules/lucide-static)
if(NOT EXISTS ${_lucide}/icons/chevron-down.svg)
  message(FATAL_ERROR "The lucide-static icons are missing: run scripts/setup first.")
endif()
set(_symbols
  "sidebar.left=panel-left"
  "gearshape=settings"
  "square.and.pencil=square-pen"
  "chevron.down=chevron-down"
  "chevron.right=chevron-right"
  "chevron.left=chevron-left"
  "minus=minus"
  "plus=plus"
  "arrow.up.left.and.arrow.down.right=maximize-2"
  "rectangle.compress.vertical=fold-vertical"
  "rectangle.expand.vertical=unfold-vertical"
  "square.grid.2x2=grid-2x2"
  "arrow.uturn.backward=undo-2"
  "arrow.uturn.forward=redo-2"
  "square.dashed=square-dashed"
  "ellipsis=ellipsis"
  "speaker.wave.2=volume-2"
  "speaker.slash=volume-off"
  # The chat sidebar and page.
  "pin=pin"
  "pin.fill=pin"
  "trash=trash-2"
  "clock=clock"
  "paperclip=paperclip"
  "stop.fill=circle-stop"
  "arrow.up=arrow-up"
  # The task page.
  "checkmark.circle.fill=circle-check"
  "circle=circle"
  "xmark=x"
)
foreach(pair IN LISTS _symbols)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 _name)
  list(GET pair 1 _icon)
  add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/Symbols/${_name}.svg
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_lucide}/icons/${_icon}.svg
            ${SYLVARIN_RESOURCES_DIR}/Symbols/${_name}.svg
    DEPENDS ${_lucide}/icons/${_icon}.svg VERBATIM)
  list(APPEND _outputs ${SYLVARIN_RESOURCES_DIR}/Symbols/${_name}.svg)
endforeach()
add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/Symbols/LICENSE-lucide.txt
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_lucide}/LICENSE ${SYLVARIN_RESOURCES_DIR}/Symbols/LICENSE-lucide.txt
  DEPENDS ${_lucide}/LICENSE VERBATIM)
list(APPEND _outputs ${SYLVARIN_RESOURCES_DIR}/Symbols/LICENSE-lucide.txt)

add_custom_target(sylvarin_resources ALL DEPENDS ${_outputs})

# The agent's guide and core skills, with a manifest made from the files at
# build time.
set(_agent_outputs)
set(_agent_files AGENTS.md
  VezivudCore/skills/varrows-work/instructions.md VezivudCore/skills/varrows-work/SKILL.md
  VezivudCore/skills/codex-work/instructions.md VezivudCore/skills/codex-work/SKILL.md)
foreach(file IN LISTS _agent_files)
  add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/Resources/${file} ${SYLVARIN_RESOURCES_DIR}/${file}
    DEPENDS ${CMAKE_SOURCE_DIR}/Resources/${file} VERBATIM)
  list(APPEND _agent_outputs ${SYLVARIN_RESOURCES_DIR}/${file})
endforeach()
list(TRANSFORM _agent_files PREPEND ${CMAKE_SOURCE_DIR}/Resources/ OUTPUT_VARIABLE _agent_sources)
add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/VezivudCore/manifest.json
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/Resources
          -DOUTPUT=${SYLVARIN_RESOURCES_DIR}/VezivudCore/manifest.json
          -P ${CMAKE_SOURCE_DIR}/cmake/CoreSkillsManifest.cmake
  DEPENDS ${_agent_sources} ${CMAKE_SOURCE_DIR}/Resources/VezivudCore/skills.json
          ${CMAKE_SOURCE_DIR}/cmake/CoreSkillsManifest.cmake
  VERBATIM)
list(APPEND _agent_outputs ${SYLVARIN_RESOURCES_DIR}/VezivudCore/manifest.json)
add_custom_target(sylvarin_agent_resources ALL DEPENDS ${_agent_outputs})
add_dependencies(sylvarin_resources sylvarin_agent_resources)

# The root tree picture, drawn by a small program of ours at build time.
add_executable(sylvarin-root-tree-painter ${CMAKE_SOURCE_DIR}/tools/root_tree/root_tree_painter.cpp)
target_link_libraries(sylvarin-root-tree-painter PRIVATE sylvarin_ui_tokens)
target_include_directories(sylvarin-root-tree-painter PRIVATE ${CMAKE_SOURCE_DIR}/Sources)
set_target_properties(sylvarin-root-tree-painter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/root-tree.png
  COMMAND sylvarin-root-tree-painter ${SYLVARIN_RESOURCES_DIR}/root-tree.png
  DEPENDS sylvarin-root-tree-painter VERBATIM)
add_custom_target(sylvarin_root_tree ALL DEPENDS ${SYLVARIN_RESOURCES_DIR}/root-tree.png)

# The forest sounds and their catalog, synthesised by sox in repeatable mode.
find_program(SYLVARIN_SOX sox REQUIRED)
set(_forest_audio ${SYLVARIN_RESOURCES_DIR}/ForestAudio)
set(_forest_clips birds-1 birds-2 birds-3 woodpecker-1 woodpecker-2 buzzing-1 buzzing-2 rodent-1 rodent-2)
list(TRANSFORM _forest_clips PREPEND ${_forest_audio}/)
list(TRANSFORM _forest_clips APPEND .wav)
add_custom_command(OUTPUT ${_forest_audio}/catalog.json ${_forest_clips}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/forest_audio/make_clips.sh ${_forest_audio}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/forest_audio/make_clips.sh VERBATIM)
add_custom_target(sylvarin_forest_audio_clips ALL DEPENDS ${_forest_audio}/catalog.json)
add_dependencies(sylvarin_resources sylvarin_forest_audio_clips sylvarin_root_tree)

# The country list of the entity form, made from Debian's iso-codes.
set(SYLVARIN_ISO_3166 /usr/share/iso-codes/json/iso_3166-1.json)
if(NOT EXISTS ${SYLVARIN_ISO_3166})
  message(FATAL_ERROR "The ISO 3166 list is missing: run scripts/setup first (package iso-codes).")
endif()
add_custom_command(OUTPUT ${SYLVARIN_RESOURCES_DIR}/countries.json
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${SYLVARIN_ISO_3166} -DOUTPUT=${SYLVARIN_RESOURCES_DIR}/countries.json
          -P ${CMAKE_SOURCE_DIR}/cmake/Countries.cmake
  DEPENDS ${SYLVARIN_ISO_3166} ${CMAKE_SOURCE_DIR}/cmake/Countries.cmake VERBATIM)
add_custom_target(sylvarin_countries ALL DEPENDS ${SYLVARIN_RESOURCES_DIR}/countries.json)
add_dependencies(sylvarin_resources sylvarin_countries)
