# The delay line of the benchmarks at a distance (bench/run-distance.sh).
add_executable(delayline ${CMAKE_CURRENT_LIST_DIR}/delayline.cpp)
