// Configuration and interface claims of a claimed device through usbfs,
// with no hook. A configuration change releases the server's interface
// claims first (the kernel refuses a reset or a configuration change while
// interfaces are claimed by another user) and takes interfaces 0..7 again
// afterwards, from any host driver that the change let in.
#pragma once

#include <stdint.h>

// USBDEVFS_SETCONFIGURATION with the value (-1: unconfigured), tried once
// more after a second when busy; the value is stored in the record. 0 or
// -errno (-19 when the device is gone or closed to clients). No hook: the
// hooks' own bConfigurationValue writes end here.
int applyDeviceConfiguration(uint32_t address, int configurationValue);

// The ioctl itself, with the retry after a second when the kernel answers
// EBUSY. 0 or -errno. The interfaces must be released.
int setConfigurationIoctl(int fd, uint32_t address, int configurationValue);

// USBDEVFS_CLAIMINTERFACE / RELEASEINTERFACE for interfaces 0..7, stopping
// at the first failure. releaseInterfaces returns -ENODEV when the
// descriptor is revoked or the device gone, else 0.
void claimInterfaces(int fd);
int releaseInterfaces(int fd);

// Disconnects the host drivers of interfaces 0..15 (USBDEVFS_DISCONNECT);
// interfaces of a usbfs user, this server's or another program's, stay.
// -ENODEV, with nothing done, when the descriptor is revoked or the device
// gone; else 0.
int disconnectHostDrivers(int fd);

// The device's bConfigurationValue from sysfs: the value, 0 when the
// device is unconfigured (the kernel shows an empty file), -errno when it
// cannot be read.
int readConfigurationValue(const char* sysfsPath);

// After a reset or a configuration change: disconnects the host drivers
// that bound meanwhile and claims interfaces 0..7 for the client.
void takeInterfacesBack(int fd);
