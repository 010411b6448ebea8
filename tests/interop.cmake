# The interop check under the official MCP TypeScript SDK client. Without
# node the check does not vanish: it is there and fails, saying why.
find_program(NODE node)
if(NODE)
  add_test(NAME interop_sdk_client COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/interop/run.sh $<TARGET_FILE:dorivane-mcp>)
else()
  message(WARNING "node not found: the interop check will fail (scripts/setup.sh --test installs it)")
  add_test(NAME interop_sdk_client
           COMMAND sh -c "echo 'interop_sdk_client: node not found; scripts/setup.sh --test installs it' >&2; exit 1")
endif()
set_tests_properties(interop_sdk_client PROPERTIES TIMEOUT 300)
