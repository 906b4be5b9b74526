// SPDX-License-Identifier: MIT
#pragma once
#include <mmdeviceapi.h>

// The system's sound endpoints, through one device enumerator made on first
// use (COM must be started on the caller's thread), and the notifications of
// their changes; device_watch.cpp makes the policy's watch of it. Nothing
// here blocks for long or prints.

// The enumerator, or nullptr when the system has none (no audio service);
// hr then says why.
IMMDeviceEnumerator *endpoints(HRESULT &hr);
// Whether the default render endpoint changed since the last call.
bool endpoint_default_changed();
// Whether any endpoint came, went, changed state or became a default since
// the last call.
bool endpoints_changed();
// Whether the notifications are registered: else changes go unseen.
bool endpoints_notified();
// Stops the notifications and releases the enumerator (the way out).
void endpoints_release();
