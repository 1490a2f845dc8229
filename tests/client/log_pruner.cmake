# The pruner's threads and its stop also run under ThreadSanitizer.
brevanto_test(client_log_pruner_tests TSAN LINKS client_log_pruner
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_pruner_test.cpp)
