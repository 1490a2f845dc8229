// brevanto-proxy-query <url>: prints the proxies that the system's settings
// give for the URL, one per line, best first, as libproxy answers them
// ("direct://", "http://host:port", "socks://host:port"). Exits with 1 when
// libproxy gives no answer.
//
// LinuxProxyDetector runs it in a process of its own for each look-up:
// libproxy blocks without a time limit while it fetches and runs a PAC
// script, and this process can simply be killed.

#include <proxy.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brevanto-proxy-query <url>\n");
    return 64;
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
