#include "tls/gnutls_error.h"

#include <gnutls/gnutls.h>

#include <cctype>
#include <string>

namespace tls {

base::Error GnuTLSError(int code) {
  return base::Error(Phrase(gnutls_strerror(code)));
}

std::string Phrase(std::string text) {
  // The library writes sentences ("The certificate is NOT trusted."); our
  // messages are phrases. Acronyms at the start ("TLS ...") stay as they are.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace tls
