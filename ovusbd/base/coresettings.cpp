/*
 * Keeps the pointer to the installed settings and fills groups of CoreSettings from configuration
 * keys. coreSettings loads the pointer with acquire, pairing with the release store in
 * installCoreSettings, so a reader that sees the pointer also sees every field written before it
 * was stored; while none is installed it returns a default-built structure. The read functions
 * fill a structure before it is installed, and freeCoreSettings releases the texts they allocate.
 */
#include "ovusbd/base/coresettings.h"

#include <stdlib.h>

#include <atomic>

#include "ovusbd/base/config.h"
#include "ovusbd/base/log.h"

namespace {

const CoreSettings kDefaults;
std::atomic<const CoreSettings*> installed{nullptr};

// An empty value counts as "not set".
char* nonEmpty(char* text) {
  // Frees an empty text so callers test for null only: SSLCert set to nothing leaves sslCertPath
  // null and the plain transports in use.
  if (text && !*text) {
    free(text);
    return nullptr;
  }
  return text;
}

}  // namespace

const CoreSettings& coreSettings() {
  const CoreSettings* settings = installed.load(std::memory_order_acquire);
  return settings ? *settings : kDefaults;
}

void installCoreSettings(const CoreSettings* settings) {
  installed.store(settings, std::memory_order_release);
}

void readTlsSettings(CoreSettings* s) {
  s->sslCertPath = nonEmpty(getConfigString("SSLCert", nullptr, true));
  if (!s->sslCertPath) return;
  logMessage(6, "Using SSL Server certificate at %s", s->sslCertPath);
  s->sslCaPath = nonEmpty(getConfigString("SSLCAFile", nullptr, true));
  if (s->sslCaPath) logMessage(6, "Using SSL CA at %s", s->sslCaPath);
  s->sslCrlPath = nonEmpty(getConfigString("SSLCRLFile", nullptr, true));
  if (s->sslCrlPath) logMessage(6, "Using SSL CRL's at %s", s->sslCrlPath);
  s->sslRequireClientCerts = getConfigBool("SSLUseClientCerts", "0");
  if (s->sslRequireClientCerts) logMessage(6, "Clients are required to use SSL Client certificates");
}

void readAdminSettings(CoreSettings* s) {
  s->remoteAdminEnabled = getConfigBool("RemoteAdmin", nullptr);
  if (s->remoteAdminEnabled)
    s->remoteAdminPassword = getConfigString("RemoteAdminPassword", "tarnwick", true);
  s->hideClientInfo = getConfigBool("HideClientInfo", "0");
}

void readConnectionSettings(CoreSettings* s) {
  s->pingTimeout = getConfigInt("PingTimeout", 9);
  s->traceMessages = getConfigBool("TraceMsgs", "0");
  const int megabytes = getConfigInt("MemoryBudgetMB", 0);
  if (megabytes < 0) logMessage(4, "Warning, \"MemoryBudgetMB\" is %d, using the default", megabytes);
  // Widened before the shift so the int cannot overflow: 512 gives 536870912 bytes, while 0 or a
  // negative value gives 0.
  s->memoryBudget = megabytes > 0 ? uint64_t(megabytes) << 20 : 0;
}

void freeCoreSettings(CoreSettings* s) {
  for (char* text : {s->configFileArgument, s->deviceNodeDirectory, s->logFilePath, s->sslCertPath, s->sslCaPath,
                     s->sslCrlPath, s->remoteAdminPassword, s->serverSerial}) {
    free(text);
  }
  *s = CoreSettings();
}
