# nabix_embed_tree(TARGET <library> DIR <folder> FUNCTION <ns::Name>
#                  [DEPENDS <file>...])
#
# Compiles every file under <folder> into the static library <library>, with
# one function
#     const nabix::http::EmbeddedTree& <ns::Name>();
# declared in the generated header "<library>.h" (the library puts its folder
# on the include path). Paths in the tree are relative to <folder>, "/"
# separated. The bytes are pulled in by the assembler (.incbin), so several
# megabytes cost no compile time. A missing folder gives an empty tree.
# Files are listed when CMake configures (and re-listed by the build when the
# folder changes); a changed file is re-assembled. File names must not hold
# ";" or a line break.
# DEPENDS is for a folder that another build step writes (a fresh clone has
# none when CMake configures): the tree is generated after the given files,
# typically that step's stamp, and again whenever they change; the folder
# is then listed only when the generator runs.
include_guard(GLOBAL)

set(NABIX_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_tree.cmake)

function(nabix_embed_tree)
  cmake_parse_arguments(ARG "" "TARGET;DIR;FUNCTION" "DEPENDS" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_DIR OR NOT ARG_FUNCTION)
    message(FATAL_ERROR "nabix_embed_tree needs TARGET, DIR and FUNCTION")
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE)
  set(files "")
  if(ARG_DEPENDS)
    set(files ${ARG_DEPENDS})
  elseif(IS_DIRECTORY "${dir}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
    list(SORT files)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_embed)
  add_custom_command(
    OUTPUT ${out}/tree.S ${out}/tree.cpp ${out}/${ARG_TARGET}.h
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DNAME=${ARG_TARGET}
            -DFUNCTION=${ARG_FUNCTION} -P ${NABIX_EMBED_GENERATOR}
    DEPENDS ${NABIX_EMBED_GENERATOR} ${files}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${out}/tree.S ${out}/tree.cpp ${out}/${ARG_TARGET}.h)
  # The assembler reads the files itself: re-assemble when one changes.
  set_source_files_properties(${out}/tree.S PROPERTIES OBJECT_DEPENDS "${files}")
  target_include_directories(${ARG_TARGET} PUBLIC ${out} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_TARGET} PUBLIC nabix_http)
endfunction()
