// Binding a device to a client connection and ending the binding: the
// authorization scripts, the claim of the device layer, the bind result and
// the unbind notice.
//
// Lock: deviceLifecycleMutex (device layer) covers the making and removal of
// device records, the commit of a bind and the whole of an unbind, so a bind
// never commits to a device being removed or a client being removed, and one
// binding is never ended twice.
#pragma once

#include <stdint.h>

#include "ovusbd/devices/bindinglist.h"
#include "ovusbd/usb/usbevents.h"

// Bind results (message 39).
enum BindResult : int32_t {
    kBindOk = 1,
    kBindUnknownError = 0,
    kBindError = -1,
    kBindUnauthorized = -4,
    kBindTryAgain = -6,
    kBindPasswordRequired = -7,
    kBindAuthorizationAnswered3 = -8,
};
// The name a bind result is logged with.
const char* bindResultName(int32_t result);

// Binds the device to the connection and tells the client the result
// (message 39); no result here. A device that is not there goes the same
// way (onBind hook, authorization script, claim), so its client hears
// "Error "No such device" (-19) trying to use this device." and -1. Runs
// on the bind thread.
void bindDevice(uint16_t connectionId, uint32_t address);

// Answers a bind request that is not carried out with the bind result
// (message 39) and logs it as a failed bind.
void refuseBind(uint16_t connectionId, uint32_t address, int32_t result);

// orderly 1: asked for by a client or the server; kicked 1: another client
// takes the device. Takes deviceLifecycleMutex.
void unbindDevice(uint16_t bindingId, int orderly, int kicked);

// Unbinds every device bound to a connection that is going away, its
// transfers in flight discarded first (usbfsmemory.h).
void unbindConnectionDevices(uint16_t connectionId);

// Runs the "OnDeviceKick" command `script` for a binding that another
// client wants, with the device's and both clients' texts; true when the
// script lets the device be taken (exit code 1). Exit code 2 sends the
// asking client "INSUFFICIENT_PERMISSIONS_MSG".
bool runDeviceKickScript(const char* script, const DeviceBinding* binding, uint16_t askingConnection);

// The device layer's report that a bound device is being removed: a
// surprise unbind, run with deviceLifecycleMutex already held.
void unbindLeavingDevice(uint32_t address);

// What start-up installs in the USB layer: an arrival or a removal is
// broadcast as it was reported; a binding change broadcasts the device's
// announcement anew; a bound device that is being removed loses its binding.
extern const UsbEventCallbacks deviceAnnouncementCallbacks;
