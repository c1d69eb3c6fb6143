# tolldesk_add_proto(<target> PROTOS <files...> [IMPORT_DIRS <dirs...>] [GRPC])
# Generates C++ (and, with GRPC, gRPC service stubs) for the given .proto files at build
# time and builds them into a static library that carries its include directory.
function(tolldesk_add_proto target)
  cmake_parse_arguments(P "GRPC" "" "PROTOS;IMPORT_DIRS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out_dir})
  set(import_flags "")
  foreach(dir ${P_IMPORT_DIRS})
    list(APPEND import_flags -I${dir})
  endforeach()
  set(srcs "")
  foreach(proto ${P_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    # The path of the file relative to the import root that holds it decides the generated name.
    set(rel "")
    foreach(dir ${P_IMPORT_DIRS})
      cmake_path(IS_PREFIX dir ${abs} NORMALIZE is_under)
      if(is_under AND rel STREQUAL "")
        file(RELATIVE_PATH rel ${dir} ${abs})
      endif()
    endforeach()
    if(rel STREQUAL "")
      message(FATAL_ERROR "${proto} is under none of the import directories")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outputs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    set(plugin_args "")
    if(P_GRPC)
      list(APPEND outputs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
      set(plugin_args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND protobuf::protoc ARGS --cpp_out=${out_dir} ${plugin_args} ${import_flags} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${out_dir}/${stem}.pb.cc)
    if(P_GRPC)
      list(APPEND srcs ${out_dir}/${stem}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  # Generated code is not ours to fix.
  target_compile_options(${target} PRIVATE -w)
endfunction()
