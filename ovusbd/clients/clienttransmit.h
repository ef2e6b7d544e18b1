// Sending to clients (clienttransmit.cpp): a message written at once by the
// thread that built it when its link is idle, else queued for the client's
// transmit thread; the pings that keep an idle link alive.
#pragma once

#include <stdint.h>

#include "ovusbd/base/lockedlist.h"
#include "ovusbd/protocol/message.h"

// A client whose queued frames would pass this many bytes is not reading:
// it is dropped. Its share of the memory budget (memorybudget.h), a
// quarter of it: well above what a reading client has in flight (a frame
// is at most kMaxFrameLength, 9 MiB). A message larger than the limit is
// still queued when no more than kQueuedBeforeLargeMessage waits before it
// (the pings and notices the server sends on its own), so the queue holds
// at most that and one largest frame past the limit.
uint64_t transmitQueueLimit();
constexpr uint64_t kQueuedBeforeLargeMessage = 64u << 10;

// Take ownership of message. Dropped (freed) when the client is gone, is
// being removed or can no longer be sent to. While nothing is queued for
// the client and no other thread writes its link, a frame of up to 128 KiB
// is written at once by the calling thread, without waiting (what the link
// does not take at once its transmit thread finishes); otherwise it is
// queued for the transmit thread. So a reply on an idle link costs no
// thread switch, and no sender ever blocks on a peer that does not read.
// A queued message is charged to the client's memory account. A client
// whose queue would pass transmitQueueLimit is dropped: its queue is freed
// and its link closed.
void sendToConnection(uint16_t connectionId, MessageHeader* message);

// Queues message on the client's transmit queue; false (message still the
// caller's) when the client is gone, stopping, can no longer be sent to, or
// was just dropped for passing transmitQueueLimit.
bool queueOnConnection(uint16_t id, MessageHeader* message);

// Frees the messages of a transmit queue, keeping its other items (a stop
// request); returns their frame bytes.
uint64_t freeQueuedMessages(LockedList* queue);
// Frees a transmit queue with whatever it holds.
void freeTransmitQueue(LockedList* queue);

// Thread routine; takes a malloc'd copy of the connection id and frees it.
void* connectionTransmitThread(void* argument);
// Queues a ping (type 12, the wall clock as u32) once now has reached *next,
// and sets *next interval seconds on. Pings go by the clock: the watchdog's
// ticks also end early (every removal wakes them), so counting ticks would
// ping far too often.
void pingIfDue(uint16_t id, const timespec& now, timespec* next, int interval);
