# The interop check under the official MCP TypeScript SDK client.
find_program(NODE node)
if(NODE)
  add_test(NAME interop_sdk_client COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/interop/run.sh $<TARGET_FILE:dorivane-mcp>)
  set_tests_properties(interop_sdk_client PROPERTIES TIMEOUT 300)
endif()
