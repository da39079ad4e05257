# The minimal Qt Widgets window bench/run-app.sh compares the window against.
if(TARGET Qt6::Widgets)
  add_executable(qt_min_window ${CMAKE_CURRENT_LIST_DIR}/qt_min_window.cpp)
  target_link_libraries(qt_min_window PRIVATE Qt6::Widgets)
endif()
