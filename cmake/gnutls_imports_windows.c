/* GnuTLS's header declares its allocator variables (gnutls_malloc, gnutls_free,
 * ...) dllimport on Windows, so code using them refers to __imp_<name>, the
 * import table slot a DLL would fill. With the static library there is no DLL,
 * so the slots are provided here, each pointing at the variable itself. The
 * variables are declared without the header, whose dllimport would make these
 * addresses refer to the slots again; only their addresses are used. */
extern char gnutls_malloc, gnutls_realloc, gnutls_calloc, gnutls_free, gnutls_strdup;

void* __imp_gnutls_malloc = &gnutls_malloc;
void* __imp_gnutls_realloc = &gnutls_realloc;
void* __imp_gnutls_calloc = &gnutls_calloc;
void* __imp_gnutls_free = &gnutls_free;
void* __imp_gnutls_strdup = &gnutls_strdup;
