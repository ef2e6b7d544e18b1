// The device operations in one include: the request (deviceoperation.h) and
// the operation thread's entry points (operationworker.h).
#pragma once

#include "ovusbd/usb/deviceoperation.h"
#include "ovusbd/usb/operationworker.h"
