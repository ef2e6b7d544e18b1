/*
 * Carries out a client's reset or configuration change on a device. Each request is first offered
 * to its hook, and a nonzero hookOutcome is returned as it stands. Otherwise the work is done
 * through the device's usbfs descriptor, and kernel errors are folded to -1. Only -ENODEV passes
 * through, for a device that cannot be reached.
 */
#include "ovusbd/usb/devicereset.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ovusbd/base/log.h"
#include "ovusbd/usb/deviceconfig.h"
#include "ovusbd/usb/devicehooks.h"
#include "ovusbd/usb/usbfsaccess.h"
#include "ovusbd/usb/usbsys.h"

int resetDevice(uint32_t address) {
  if (int outcome = hookOutcome(runHookForDevice("onReset", address, true, nullptr, 0))) return outcome;
  int fd = acquireClientUsbfs(address);
  if (fd < 0) return -ENODEV;
  // The server's interface claims are dropped for the reset and taken back afterwards, whether the
  // reset worked or not, before the descriptor is released.
  releaseInterfaces(fd);
  int result = usbSys->ioctl(fd, USBDEVFS_RESET, nullptr);
  if (result == -EBUSY) {
    logMessage(6, "Resetting device %u but it was busy, trying again in 1 sec", address);
    sleep(1);
    result = usbSys->ioctl(fd, USBDEVFS_RESET, nullptr);
  }
  takeInterfacesBack(fd);
  releaseClientUsbfs(address, fd);
  return result < 0 ? -1 : 0;
}

int setDeviceConfiguration(uint32_t address, int configurationValue) {
  if (int outcome = hookOutcome(runHookForDevice("onSetConfiguration", address, false, nullptr, 0))) return outcome;
  int result = applyDeviceConfiguration(address, configurationValue);
  // Nonnegative results and -ENODEV pass unchanged; every other error becomes -1.
  return result == -ENODEV || result >= 0 ? result : -1;
}
