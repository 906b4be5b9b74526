// SPDX-License-Identifier: MIT
// The policy's device watch (device_watch.h) on Windows: the endpoints'
// notifications (endpoints.h), which say when to look for an output again.

#include "device_watch.h"

#include "endpoints.h"

// Written by device_watch_start and device_watch_stop; read by device_watch_changed.
static bool watching = false;

void device_watch_start()
{
    HRESULT hr;
    endpoints(hr);
    watching = true;
}

void device_watch_stop()
{
    watching = false;
}

bool device_watch_changed()
{
    return watching && endpoints_changed();
}

bool device_watch_blind()
{
    return !endpoints_notified();
}

bool device_watch_something_there()
{
    HRESULT hr;
    IMMDeviceEnumerator *e = endpoints(hr);
    IMMDeviceCollection *active = nullptr;
    if (!e || FAILED(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &active)))
        return false;
    UINT count = 0;
    active->GetCount(&count);
    active->Release();
    return count > 0;
}
