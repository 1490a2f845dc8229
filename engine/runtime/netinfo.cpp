/*
 * Answers the engine's questions about this machine through a replaceable provider, falling back
 * to a built-in one while none is installed. Each public read picks up the current provider, lets
 * it write into large local texts, and then cuts these to the caller's buffer or record. The
 * provider pointer and the default options are atomics, while the mutex covers only the switching
 * of options around a connection-information read.
 */
#include "engine/runtime/netinfo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "engine/runtime/localnet.h"
#include "engine/runtime/token.h"

namespace {

// Null stands for the default provider; current_provider turns it into a usable record.
std::atomic<const netinfo_provider*> g_provider{nullptr};
std::atomic<uint32_t> g_default_options{0};
// Serialises connection-information reads, so that one call restoring the
// provider's options cannot switch them back under another call.
std::mutex g_connection_info_mutex;

// Copies text into a field of `size` bytes, cut to fit and terminated.
void copy_cut(char* field, size_t size, const char* text) {
  // The size must be at least 1, since one byte is kept for the terminator: a 32-byte field holds
  // up to 31 characters.
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

// The system host name; a name without '.' gets the resolv.conf domain.
void default_get_host_name(void* context, char* out, size_t size) {
  char host[256] = "";
  // A truncated name may come back without a terminator, so the last byte is kept out of the call
  // and set to zero afterwards.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  char name[512];
  copy_cut(name, sizeof name, host);
  if (host[0] && !strchr(host, '.')) {
    char domain[128];
    int domain_size = (int)sizeof domain;
    if (get_resolv_domain(domain, &domain_size)) snprintf(name, sizeof name, "%s.%s", host, domain);
  }
  size_t n = strlen(name);
  // Drops one closing dot of a fully qualified name. A host name of "alpha." already contains a
  // dot, so it gets no domain and ends up as "alpha".
  if (n > 0 && name[n - 1] == '.') name[--n] = '\0';
  str_to_lower(name, (int)n);
  copy_cut(out, size, name);
}

void default_get_network_info(void* context, struct netinfo_host_texts* texts) {
  struct local_network_info info;
  memset(&info, 0, sizeof info);
  // This is how an option set through default_set_options, such as the temporary skip of the
  // address lookup, reaches the default provider's read.
  info.options = g_default_options.load();
  get_local_network_info(&info, NULL, NULL);
  copy_cut(texts->host_name, sizeof texts->host_name, info.host_name);
  copy_cut(texts->ip_address, sizeof texts->ip_address, info.ip_address);
  copy_cut(texts->mac_address, sizeof texts->mac_address, info.mac_address);
  copy_cut(texts->os_arch, sizeof texts->os_arch, info.architecture);
  copy_cut(texts->os_name, sizeof texts->os_name, info.os_name);
  copy_cut(texts->os_version, sizeof texts->os_version, info.os_version);
  copy_cut(texts->interface_name, sizeof texts->interface_name, info.interface_name);
}

uint32_t default_get_options(void* context) { return g_default_options.load(); }

void default_set_options(void* context, uint32_t options) { g_default_options.store(options); }

const netinfo_provider kDefaultProvider = {
    NULL, default_get_host_name, default_get_network_info, default_get_options, default_set_options,
};

const netinfo_provider* current_provider(void) {
  const netinfo_provider* provider = g_provider.load();
  return provider ? provider : &kDefaultProvider;
}

// A provider may leave out its option functions: its options then read as 0 and setting them does
// nothing.
uint32_t provider_options(const netinfo_provider* provider) {
  return provider->get_options ? provider->get_options(provider->context) : 0;
}

void provider_set_options(const netinfo_provider* provider, uint32_t options) {
  if (provider->set_options) provider->set_options(provider->context, options);
}

}  // namespace

// The exchange does not wait for reads in progress. A call that has already loaded the old pointer
// keeps using it, so the old record must outlive such calls.
const struct netinfo_provider* netinfo_set_provider(const struct netinfo_provider* provider) {
  const netinfo_provider* old = g_provider.exchange(provider);
  return old ? old : &kDefaultProvider;
}

const struct netinfo_provider* netinfo_default_provider(void) { return &kDefaultProvider; }

int netinfo_get_local_host_name(char* buffer, int length) {
  const netinfo_provider* provider = current_provider();
  // Starts empty, so a provider without get_host_name leads to the result 0.
  char name[NETINFO_TEXT_SIZE] = "";
  if (provider->get_host_name) provider->get_host_name(provider->context, name, sizeof name);
  name[NETINFO_TEXT_SIZE - 1] = '\0';
  if (!name[0]) return 0;
  if (buffer && length > 0) {
    // The count includes the terminator: "alpha" needs 6 bytes, and with a length of 5 only its
    // letters are copied. With a null buffer the call just tells whether there is a name.
    size_t n = strlen(name) + 1;
    memcpy(buffer, name, n < (size_t)length ? n : (size_t)length);
  }
  return 1;
}

int netinfo_get_connection_info(struct netinfo_connection_info* info, const void* sinks) {
  if (!info) return 0;
  // The seven texts take 7 KB, which is kept off the stack; zeroing them makes whatever the
  // provider does not fill read as empty.
  struct netinfo_host_texts* texts = (struct netinfo_host_texts*)calloc(1, sizeof *texts);
  if (!texts) return 0;
  {
    std::lock_guard<std::mutex> guard(g_connection_info_mutex);
    // Loaded once, so the option is set and taken back on the same provider even if another is
    // installed meanwhile.
    const netinfo_provider* provider = current_provider();
    bool skip_now = (info->flags & NETINFO_OPT_SKIP_IPLOOKUP) != 0;
    bool was_set = (provider_options(provider) & NETINFO_OPT_SKIP_IPLOOKUP) != 0;
    // Only a bit that was clear is switched, so a skip the provider already had stays in force
    // afterwards. Options 0x4 become 0x5 for the read and then 0x4 again.
    if (skip_now && !was_set)
      provider_set_options(provider, provider_options(provider) | NETINFO_OPT_SKIP_IPLOOKUP);
    if (provider->get_network_info) provider->get_network_info(provider->context, texts);
    if (skip_now && !was_set)
      provider_set_options(provider, provider_options(provider) & ~NETINFO_OPT_SKIP_IPLOOKUP);
  }
  char* fields[] = {texts->host_name, texts->ip_address,  texts->mac_address,   texts->os_arch,
                    texts->os_name,   texts->os_version, texts->interface_name};
  // Ends each text within its array even if the provider filled it to the last byte.
  for (char* field : fields) field[NETINFO_TEXT_SIZE - 1] = '\0';
  copy_cut(info->host_name, sizeof info->host_name, texts->host_name);
  copy_cut(info->ip_address, sizeof info->ip_address, texts->ip_address);
  copy_cut(info->mac_address, sizeof info->mac_address, texts->mac_address);
  copy_cut(info->os_arch, sizeof info->os_arch, texts->os_arch);
  copy_cut(info->os_name, sizeof info->os_name, texts->os_name);
  copy_cut(info->os_version, sizeof info->os_version, texts->os_version);
  copy_cut(info->interface_name, sizeof info->interface_name, texts->interface_name);
  // Depends on the host name alone: the other fields may be filled although the result is 0.
  int found = info->host_name[0] != '\0';
  free(texts);
  return found;
}
