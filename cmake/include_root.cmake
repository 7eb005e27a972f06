# korvel_include_root(<target> [PRIVATE])
# Gives <target> the include root of its folder: a folder of the build tree that holds
# links to the folder's headers under their paths in the repository
# (build/include_roots/lib_tmpl/lib/tmpl/exec.h). A library exports its root, so a
# target sees the headers of the libraries it links and no others: an include across
# a layer that is not linked fails to compile. PRIVATE for an executable's own folder.
function(korvel_include_root target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${folder})
  set(root ${PROJECT_BINARY_DIR}/include_roots/${name})
  get_property(made GLOBAL PROPERTY KORVEL_INCLUDE_ROOT_${name})
  if(NOT made)
    set_property(GLOBAL PROPERTY KORVEL_INCLUDE_ROOT_${name} TRUE)
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${folder})
    # The folder's headers and those of subfolders built into its targets (a subfolder
    # with a CMakeLists.txt of its own has a root of its own).
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h
         ${CMAKE_CURRENT_SOURCE_DIR}/*.inc)
    foreach(header IN LISTS headers)
      get_filename_component(dir ${header} DIRECTORY)
      set(own TRUE)
      while(dir)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
          set(own FALSE)
        endif()
        get_filename_component(dir ${dir} DIRECTORY)
      endwhile()
      if(own)
        get_filename_component(dir ${root}/${folder}/${header} DIRECTORY)
        file(MAKE_DIRECTORY ${dir})
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
      endif()
    endforeach()
  endif()
  if(ARGV1 STREQUAL "PRIVATE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
