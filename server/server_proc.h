// Processing part of the procedural generic server: carries out the generic
// requests that se_ProcessMsg and se_ProcessPulse decode (their declarations
// are in server_ser.h) and lets service code notify the registered client.
#pragma once

// Delivers the registered client's event, with `value` as the event's value.
// Returns 3 (no client registered; nothing is sent), else the platform's
// result (0, or -1 when the delivery was refused).  The registration stays,
// so each later call notifies the same client again.
int DeliverEvent(int value);
