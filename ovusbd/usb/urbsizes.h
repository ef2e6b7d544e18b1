// Values start-up settles from the kernel and the configuration before it
// installs the USB layer's settings (usbsettings.h), and the control
// watchdog's time-out read from them.
#pragma once

struct UsbSettings;

// The control watchdog's time-out in milliseconds.
int controlTimeoutMs(const UsbSettings& settings);

// Sets the URB sizes from the kernel release text ("6.1.0-13-amd64"):
// kernels newer than 3.2 take URBs of 0x900000 bytes, older ones keep the
// sizes in `settings`. Logs which it chose.
void configureUrbSizes(const char* release, UsbSettings* settings);

// Start-up: the sizes from the first line of /proc/sys/kernel/osrelease,
// the small ones when it cannot be read.
void readUrbSizes(UsbSettings* settings);
