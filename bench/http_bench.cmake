# The request client's throughput program; bench/run-http.sh runs it beside h2load.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE pellucast_http)
target_include_directories(http_bench PRIVATE ${CMAKE_SOURCE_DIR})
