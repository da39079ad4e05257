# JWT signing throughput (bench/run-jwt.sh runs it beside openssl speed).
add_executable(jwt_sign_bench ${CMAKE_CURRENT_LIST_DIR}/jwt_sign.cpp)
target_link_libraries(jwt_sign_bench PRIVATE pellucast_jwt)
