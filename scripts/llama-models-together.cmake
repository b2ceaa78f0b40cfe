# Read by llama.cpp's own configuration (scripts/llama.sh passes it as CMAKE_PROJECT_INCLUDE): the
# multimodal library's model files, each the graph of one model family, compile sixteen at a time as
# one unit, as llama.cpp itself does with its language models' files. Nearly all of their compile time
# is the headers they share; the library's other files keep a unit each.
include_guard(GLOBAL)

function(quenlith_mtmd_models_together)
  if(NOT TARGET mtmd)
    return()
  endif()
  get_target_property(sources mtmd SOURCES)
  get_target_property(folder mtmd SOURCE_DIR)
  set(others)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "^models/")
      list(APPEND others ${folder}/${source})
    endif()
  endforeach()
  set_target_properties(mtmd PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  set_source_files_properties(${others} DIRECTORY ${folder} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quenlith_mtmd_models_together)
