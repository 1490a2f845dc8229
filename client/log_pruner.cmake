# Log pruning, a library of its own so that it builds apart from the rest of
# the client; linked into the client's library.
add_library(client_log_pruner STATIC ${CMAKE_CURRENT_LIST_DIR}/log_pruner.cpp)
target_include_directories(client_log_pruner PUBLIC ${BREVANTO_ROOT})
target_link_libraries(client_log_pruner PUBLIC net foundation Threads::Threads)
