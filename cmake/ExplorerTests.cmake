# The tests: one executable per tests/<folder>/<name>_test.cpp, all linked with the shared
# test support (which starts PostgreSQL, Redis, the node and the server process).

add_library(testsupport STATIC
  tests/support/child_process.cpp tests/support/http_client.cpp
  tests/support/server_process.cpp tests/support/services.cpp)
target_include_directories(testsupport PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(testsupport PUBLIC
  EXPLORER_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  EXPLORER_SERVER_BINARY="$<TARGET_FILE:explorer-api>")
target_link_libraries(testsupport PUBLIC rest database_config platform_log platform_loop
  PkgConfig::SECP256K1 PkgConfig::CRYPTOPP OpenSSL::Crypto GTest::gtest GTest::gmock)
add_dependencies(testsupport explorer-api)

# explorer_tests(<folder under tests/> <name>...): tests/<folder>/<name>_test.cpp each.
function(explorer_tests dir)
  foreach(name IN LISTS ARGN)
    set(target ${name}_test)
    add_executable(${target} tests/${dir}/${target}.cpp)
    set_property(GLOBAL APPEND PROPERTY EXPLORER_TEST_FILES tests/${dir}/${target}.cpp)
    target_link_libraries(${target} PRIVATE testsupport GTest::gtest_main)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # Optimised test tables trip g++ 12's flow-insensitive bounds and initialisation alarms.
      target_compile_options(${target} PRIVATE
        -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# Pure unit tests: no PostgreSQL, Redis, node or server process.
explorer_tests(unit auth_crypto auth_middleware auth_token config_documents database_config error
  http_server http_fair_share json_read json_writer lender log loop memory_trimmer numparse percent pg_config
  pg_datetime router timetext unicode_case utf8 validation)
target_link_libraries(memory_trimmer_test PRIVATE platform_memory)
# The server's deepest handler path includes big-number work.
target_link_libraries(http_server_test PRIVATE PkgConfig::MPFR)
# Tests that start PostgreSQL, Redis, the node or the server process.
explorer_tests(support harness)
explorer_tests(platform pg_pool)
explorer_tests(auth roles_db wallet_auth_db)
explorer_tests(rest core_addresses core_blocks core_database_errors core_direct_calls
  core_etherscan core_stats_documents core_transactions track_routes)
explorer_tests(process startup)
explorer_tests(hostile request_log_injection)
explorer_tests(e2e signin_e2e)
# One folder per track (the analytics behind track 3 with it).
explorer_tests(track1 track1_conversions track1_endpoints track1_gateway track1_inprocess
  track1_process track1_redis track1_latest_lists)
explorer_tests(track2 track2_history track2_search)
explorer_tests(track3 track3_endpoints analytics_distribution_risk analytics_flow_bridge)
explorer_tests(track4 track4_endpoints)

# A test file left out of the lists above would silently never run.
file(GLOB_RECURSE test_files RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS tests/*_test.cpp)
get_property(listed GLOBAL PROPERTY EXPLORER_TEST_FILES)
list(REMOVE_ITEM test_files ${listed})
if(test_files)
  message(FATAL_ERROR "Tests missing from cmake/ExplorerTests.cmake: ${test_files}")
endif()
