// brevanto-proxy-query <url>: prints the proxies that the system's settings
// give for the URL, one per line, best first, as libproxy answers them
// ("direct://", "http://host:port", "socks://host:port"). Exits with 1 when
// libproxy gives no answer, with 2 on a command line it cannot use.
//
// LinuxProxyDetector runs it in a process of its own for each look-up:
// libproxy blocks without a time limit while it fetches and runs a PAC
// script, and this process can simply be killed.

#include <proxy.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kUsage[] =
    "Usage: brevanto-proxy-query <url>\n"
    "Prints the proxies the system's settings give for the URL, one per line, best\n"
    "first (direct://, http://host:port, socks://host:port). The product's programs\n"
    "run it for each look-up.\n"
    "  --help, --version  this help; the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("brevanto-proxy-query %s\n", BREVANTO_VERSION);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    if (argc >= 2 && argv[1][0] == '-') {
      std::fprintf(stderr, "brevanto-proxy-query: unknown argument '%s' (see --help)\n", argv[1]);
    } else {
      std::fputs(kUsage, stderr);
    }
    return 2;
  }
  pxProxyFactory* factory = px_proxy_factory_new();
  if (!factory) return 1;
  char** proxies = px_proxy_factory_get_proxies(factory, argv[1]);
  if (!proxies) return 1;
  for (char** proxy = proxies; *proxy; ++proxy) std::printf("%s\n", *proxy);
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  // No teardown: the script engine's clean-up is of no use to a process that
  // ends here, and it has been seen to crash.
  _exit(written ? 0 : 1);
}
