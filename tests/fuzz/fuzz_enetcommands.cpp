// Fuzz entry of the reader of a peer link's datagrams before ENet reads
// them: the input is one datagram as it arrives, read with and without the
// checksum and with room for fewer commands than it holds; what it yields
// goes through the rule that sets ENet's waiting limit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <enet/protocol.h>

#include "ovusbd/trovix/enetadmission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the bytes received is caught.
  uint8_t* bytes = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(bytes, data, size);
  EnetDataCommand commands[700];
  for (bool checksum : {false, true}) {
    for (size_t max : {size_t(700), size_t(2), size_t(0)}) {
      const size_t count = parseEnetDataCommands(bytes, size, checksum, commands, max);
      if (count > max) abort();
      EnetNewPacket packets[700];
      for (size_t i = 0; i < count; i++) {
        if (commands[i].packetLength > 0xffff && commands[i].command != ENET_PROTOCOL_COMMAND_SEND_FRAGMENT &&
            commands[i].command != ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT) abort();
        packets[i] = {i == 0 && commands[i].reliable, commands[i].packetLength};
      }
      for (const EnetWaitingState& state : {EnetWaitingState{0, 4u << 20, false, false},
                                            EnetWaitingState{4u << 20, 4u << 20, false, true},
                                            EnetWaitingState{SIZE_MAX - 1, 16, true, true}}) {
        if (enetWaitingLimitFor(packets, count, state) < state.waiting) abort();
      }
    }
  }
  free(bytes);
  return 0;
}
