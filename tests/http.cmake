# The checks of the -http mode under the official MCP tools: the conformance
# suite, the TypeScript SDK clients, the OAuth sign-in against oidc-provider,
# and three processes behind nginx. They
# need node, npm and nginx, and fail (rather than being left out) when one is
# missing.
if(TARGET dorivane-sandbox)
  set(http_run ${CMAKE_CURRENT_SOURCE_DIR}/http/run.sh)
  add_test(NAME http_conformance COMMAND ${http_run} conformance $<TARGET_FILE:dorivane-mcp> $<TARGET_FILE:dorivane-sandbox>)
  add_test(NAME http_sdk_clients COMMAND ${http_run} sdk_clients $<TARGET_FILE:dorivane-mcp> $<TARGET_FILE:dorivane-sandbox>)
  add_test(NAME http_oauth COMMAND ${http_run} oauth $<TARGET_FILE:dorivane-mcp> $<TARGET_FILE:dorivane-sandbox>)
  set_tests_properties(http_conformance http_sdk_clients http_oauth PROPERTIES TIMEOUT 600)
  # The JSON access log read by jq, X-Forwarded-For from trusted proxies only.
  add_test(NAME http_json_access_log COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ops/json_access_log.sh
                                             $<TARGET_FILE:dorivane-mcp> $<TARGET_FILE:dorivane-sandbox>)
  set_tests_properties(http_json_access_log PROPERTIES TIMEOUT 120)
endif()
find_program(NGINX nginx PATHS /usr/sbin /sbin)
if(NOT NGINX)
  set(NGINX nginx)
endif()
add_test(NAME http_scaleout_nginx COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/http/run.sh scaleout $<TARGET_FILE:dorivane-mcp>
                                          ${PROJECT_SOURCE_DIR}/deploy/nginx.conf ${NGINX})
set_tests_properties(http_scaleout_nginx PROPERTIES TIMEOUT 600)
# The rate limit under wrk's load (fails when wrk is missing).
add_test(NAME http_rate_limit_load COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/http/rate_load.py $<TARGET_FILE:dorivane-mcp>)
set_tests_properties(http_rate_limit_load PROPERTIES TIMEOUT 300)
