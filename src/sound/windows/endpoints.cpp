// SPDX-License-Identifier: MIT
// The device enumerator and its notifications.

#include "endpoints.h"

#include <windows.h>

// The enumerator calls these on a thread of its own; they only set a flag.
// Written there, and taken (read and cleared) by the program's thread.
static volatile LONG endpoints_changed_flag = 0;
static volatile LONG default_changed_flag = 0;

static void note_change(bool default_render)
{
    InterlockedExchange(&endpoints_changed_flag, 1);
    if (default_render)
        InterlockedExchange(&default_changed_flag, 1);
}

// COM's notification interface, a static object: its count is not kept.
struct endpoint_notifications : IMMNotificationClient {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override
    {
        note_change(false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override
    {
        note_change(false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override
    {
        note_change(false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override
    {
        note_change(flow == eRender && role == eConsole);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
};

// Written by endpoints and endpoints_release; read by the rest (the program's thread).
static endpoint_notifications notifications;
static IMMDeviceEnumerator *enumerator = nullptr;
static bool notified = false;  // the notifications are registered

IMMDeviceEnumerator *endpoints(HRESULT &hr)
{
    hr = S_OK;
    if (!enumerator) {
        hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void **>(&enumerator));
        if (FAILED(hr))
            enumerator = nullptr;
        else
            notified = SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(&notifications));
    }
    return enumerator;
}

bool endpoint_default_changed()
{
    return InterlockedExchange(&default_changed_flag, 0) != 0;
}

void endpoints_release()
{
    if (!enumerator)
        return;
    if (notified)
        enumerator->UnregisterEndpointNotificationCallback(&notifications);
    enumerator->Release();
    enumerator = nullptr;
    notified = false;
}

bool endpoints_changed()
{
    return InterlockedExchange(&endpoints_changed_flag, 0) != 0;
}

bool endpoints_notified()
{
    return notified;
}
