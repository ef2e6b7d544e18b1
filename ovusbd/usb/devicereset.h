// Reset and configuration of a claimed device as a client asks for them:
// each is offered to its hook first (devicehooks.h), then carried out
// through usbfs, the server's interface claims released around it
// (deviceconfig.h).
#pragma once

#include <stdint.h>

// Offers the reset to the "onReset" hook first (1 when the hook did it, -1
// when it failed); otherwise USBDEVFS_RESET, tried once more after a second
// when busy: 0, -1 when the kernel refused, -19 when the device is gone or
// closed to clients.
int resetDevice(uint32_t address);

// Offers the change to the "onSetConfiguration" hook first (1 when the hook
// did it, -1 when it failed); otherwise applyDeviceConfiguration, with 0,
// -1 when the kernel refused, or -19.
int setDeviceConfiguration(uint32_t address, int configurationValue);
