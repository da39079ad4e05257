# The bulk sender's driver; bench/run-bulk.sh runs it beside h2load.
add_executable(bulk_bench ${CMAKE_CURRENT_LIST_DIR}/bulk_bench.cpp)
target_link_libraries(bulk_bench PRIVATE pellucast_google)
target_include_directories(bulk_bench PRIVATE ${CMAKE_SOURCE_DIR})
