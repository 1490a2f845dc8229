// Stands in for the product's programs in tests of finding, starting and
// ending processes: copied under a product name, it runs until a signal ends
// it. Options:
//   --ignore-term  SIGTERM is ignored, so only SIGKILL ends it;
//   --with-child   a second process of its group runs beside it.
// Other arguments are ignored.

#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
    if (std::strcmp(argv[i], "--with-child") == 0 && fork() < 0) return 1;
  }
  for (;;) pause();
}
