#include "host/platform/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

namespace kv::platform {

std::optional<std::vector<std::vector<std::uint8_t>>> systemRootCertificates() {
  std::vector<std::vector<std::uint8_t>> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType & X509_ASN_ENCODING) out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace kv::platform
