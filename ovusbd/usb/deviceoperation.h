// DeviceOperation: one USB request for a bound device (every one but the
// hub requests), with the completions of its kinds. The operation thread
// carries it out (operationworker.h), or the submitter itself when nothing
// of the device is queued or running.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum DeviceOperationCode : uint32_t {
  kOpClearHalt = 0,
  kOpAbortEndpoint = 1,
  kOpResetEndpoint = 2,
  kOpResetDevice = 3,
  kOpResetAndConfigure = 4,
  kOpTransfer = 5,
  kOpAllocStreams = 6,
  kOpFreeStreams = 7,
  kOpClearStall = 8,
  kOpIsoTransfer = 9,
  // A client's control transfer (message 13): queued like the rest, so that
  // it never reaches usbfs ahead of a reset or halt sent before it. The
  // three standard requests the server does itself (SET_CONFIGURATION,
  // SET_INTERFACE, CLEAR_FEATURE(ENDPOINT_HALT)) are carried out the same
  // way.
  kOpControlTransfer = 10,
};

// SET_CONFIGURATION, SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT): the
// control requests the server carries out through usbfs's own calls, never
// as control transfers.
inline bool isServerHandledRequest(const uint8_t setup[8]) {
  const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  return (setup[0] == 0x00 && setup[1] == 9) || (setup[0] == 0x01 && setup[1] == 11) ||
         (setup[0] == 0x02 && setup[1] == 1 && value == 0);
}

// Completion of codes 0-4 and 8.
typedef void (*OperationCompletion)(int result, void* context);
// Completion of codes 6 and 7.
typedef void (*StreamsCompletion)(void* context, int result, uint16_t connectionId);
// Completion of a transfer (codes 5, 9 and 10):
// `status` 0 or a negative errno, `actualLength` the bytes moved,
// `errorCount` the isochronous packets in error, `reserved` always 0.
typedef void (*TransferCompletion)(void* context, int status, int32_t actualLength, int32_t errorCount,
                                   uint32_t reserved, uint16_t connectionId);

// One request; zero-initialised, then the fields of its code filled.
struct DeviceOperation {
  uint32_t address;
  uint32_t endpoint;  // bit 7 (0x80) set = IN
  OperationCompletion completion;
  void* completionContext;  // handed back to every completion
  uint8_t configurationValue;  // code 4: configuration after the reset; 0 = none
  int8_t altSettingCount;      // code 4: interfaces 0..n-1 get altSettings[i]
  uint8_t* altSettings;        // code 4; owned by the submitter
  uint32_t code;
  uint8_t* queued;  // the submitter's flag, set to 1 once queued
  uint32_t streamCount;
  uint32_t streamEndpointCount;
  uint8_t* streamEndpoints;  // codes 6, 7: malloc'd; freed with the operation
  StreamsCompletion streamsCompletion;
  int32_t transferFlags;  // codes 5, 10: bit 1 (2) = a short IN transfer is an error
  uint8_t urbType;        // code 5: USBDEVFS_URB_TYPE_INTERRUPT or _BULK
  int32_t length;
  const uint8_t* outBuffer;  // codes 5, 10 (10: wLength bytes, host-to-device)
  uint8_t* inBuffer;         // codes 5, 10 (10: room for wLength bytes)
  uint32_t streamId;  // 0 = none
  uint16_t connectionId;
  TransferCompletion transferCompletion;
  uint16_t isoPacketCount;
  int32_t isoLength;  // sum of the packet lengths
  const uint8_t* isoOutBuffer;
  uint8_t* isoInBuffer;
  uint8_t* isoResults;        // 12 bytes per packet, written by the reaper
  const uint8_t* isoPackets;  // 12 bytes per packet: length, actual, status
  size_t isoPacketsLength;    // bytes at isoPackets
  size_t isoBufferLength;     // bytes at isoOutBuffer / isoInBuffer
  size_t isoResultsLength;    // bytes at isoResults
  size_t transferBufferLength;  // code 5: bytes at outBuffer / inBuffer
  TransferCompletion isoCompletion;
  uint8_t setup[8];        // code 10: the setup packet; its wLength is the length
  uint8_t controlCounted;  // code 10: holds a slot of controlTransfersPerDevice
  // Codes 5, 9, 10: usbfs memory charged before the operation ran
  // (usbfsmemory.h), taken over by its transfer; 0 while none.
  uint64_t usbfsCharge;
};
