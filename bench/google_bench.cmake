# Sends per second through SendMessage; bench/run-google.sh runs it beside h2load.
add_executable(google_bench ${CMAKE_CURRENT_LIST_DIR}/google_bench.cpp)
target_link_libraries(google_bench PRIVATE pellucast_google)
target_include_directories(google_bench PRIVATE ${CMAKE_SOURCE_DIR})
