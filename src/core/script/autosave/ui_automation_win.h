#pragma once

// The few UI Automation client interfaces the auto-saver calls, declared here
// because not every Windows SDK we build with carries them (mingw-w64 before
// 11 ships uiautomationclient.h without the interfaces). They live in our own
// namespace so they never clash with an SDK that does declare them.
//
// A COM interface is a table of functions in a fixed order: every entry up to
// the last one we call is declared, in the order of UIAutomationClient.idl.
// Entries we never call keep only their place (their parameters are not
// spelled out).

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

namespace tessivar::uia {

// CUIAutomation, the class that hands out IUIAutomation.
inline constexpr CLSID kClsidCUIAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// Asked for when the class above cannot be created.
inline constexpr CLSID kClsidFallback = {
    0xc3fcef5a, 0x298b, 0x4447, {0xae, 0x11, 0x18, 0x5f, 0x0a, 0x8d, 0x90, 0x80}};
inline constexpr IID kIidIUIAutomation = {
    0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr IID kIidInvokePattern = {
    0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};

inline constexpr int kInvokePatternId = 10000;       // UIA_InvokePatternId
inline constexpr int kControlTypePropertyId = 30003; // UIA_ControlTypePropertyId
inline constexpr int kButtonControlTypeId = 50000;   // UIA_ButtonControlTypeId
inline constexpr int kTreeScopeDescendants = 4;      // TreeScope_Descendants

// A placeholder entry: keeps a place in the table, never called.
#define TESSIVAR_UIA_UNUSED(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

struct Condition : IUnknown {};

struct Element;

struct ElementArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetElement(int index, Element** element) = 0;
};

struct InvokePattern : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};

struct Element : IUnknown {
    TESSIVAR_UIA_UNUSED(SetFocus);
    TESSIVAR_UIA_UNUSED(GetRuntimeId);
    TESSIVAR_UIA_UNUSED(FindFirst);
    virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, Condition* condition, ElementArray** found) = 0;
    TESSIVAR_UIA_UNUSED(FindFirstBuildCache);
    TESSIVAR_UIA_UNUSED(FindAllBuildCache);
    TESSIVAR_UIA_UNUSED(BuildUpdatedCache);
    TESSIVAR_UIA_UNUSED(GetCurrentPropertyValue);
    TESSIVAR_UIA_UNUSED(GetCurrentPropertyValueEx);
    TESSIVAR_UIA_UNUSED(GetCachedPropertyValue);
    TESSIVAR_UIA_UNUSED(GetCachedPropertyValueEx);
    TESSIVAR_UIA_UNUSED(GetCurrentPatternAs);
    TESSIVAR_UIA_UNUSED(GetCachedPatternAs);
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int pattern_id, IUnknown** pattern) = 0;
    TESSIVAR_UIA_UNUSED(GetCachedPattern);
    TESSIVAR_UIA_UNUSED(GetCachedParent);
    TESSIVAR_UIA_UNUSED(GetCachedChildren);
    TESSIVAR_UIA_UNUSED(get_CurrentProcessId);
    TESSIVAR_UIA_UNUSED(get_CurrentControlType);
    TESSIVAR_UIA_UNUSED(get_CurrentLocalizedControlType);
    virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* name) = 0;
    TESSIVAR_UIA_UNUSED(get_CurrentAcceleratorKey);
    virtual HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR* access_key) = 0;
    TESSIVAR_UIA_UNUSED(get_CurrentHasKeyboardFocus);
    TESSIVAR_UIA_UNUSED(get_CurrentIsKeyboardFocusable);
    TESSIVAR_UIA_UNUSED(get_CurrentIsEnabled);
    TESSIVAR_UIA_UNUSED(get_CurrentAutomationId);
    TESSIVAR_UIA_UNUSED(get_CurrentClassName);
    TESSIVAR_UIA_UNUSED(get_CurrentHelpText);
    TESSIVAR_UIA_UNUSED(get_CurrentCulture);
    TESSIVAR_UIA_UNUSED(get_CurrentIsControlElement);
    TESSIVAR_UIA_UNUSED(get_CurrentIsContentElement);
    TESSIVAR_UIA_UNUSED(get_CurrentIsPassword);
    TESSIVAR_UIA_UNUSED(get_CurrentNativeWindowHandle);
    TESSIVAR_UIA_UNUSED(get_CurrentItemType);
    TESSIVAR_UIA_UNUSED(get_CurrentIsOffscreen);
    TESSIVAR_UIA_UNUSED(get_CurrentOrientation);
    TESSIVAR_UIA_UNUSED(get_CurrentFrameworkId);
    TESSIVAR_UIA_UNUSED(get_CurrentIsRequiredForForm);
    TESSIVAR_UIA_UNUSED(get_CurrentItemStatus);
    virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* rectangle) = 0;
};

struct Automation : IUnknown {
    TESSIVAR_UIA_UNUSED(CompareElements);
    TESSIVAR_UIA_UNUSED(CompareRuntimeIds);
    TESSIVAR_UIA_UNUSED(GetRootElement);
    virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND window, Element** element) = 0;
    TESSIVAR_UIA_UNUSED(ElementFromPoint);
    TESSIVAR_UIA_UNUSED(GetFocusedElement);
    TESSIVAR_UIA_UNUSED(GetRootElementBuildCache);
    TESSIVAR_UIA_UNUSED(ElementFromHandleBuildCache);
    TESSIVAR_UIA_UNUSED(ElementFromPointBuildCache);
    TESSIVAR_UIA_UNUSED(GetFocusedElementBuildCache);
    TESSIVAR_UIA_UNUSED(CreateTreeWalker);
    TESSIVAR_UIA_UNUSED(get_ControlViewWalker);
    TESSIVAR_UIA_UNUSED(get_ContentViewWalker);
    TESSIVAR_UIA_UNUSED(get_RawViewWalker);
    TESSIVAR_UIA_UNUSED(get_RawViewCondition);
    TESSIVAR_UIA_UNUSED(get_ControlViewCondition);
    TESSIVAR_UIA_UNUSED(get_ContentViewCondition);
    TESSIVAR_UIA_UNUSED(CreateCacheRequest);
    TESSIVAR_UIA_UNUSED(CreateTrueCondition);
    TESSIVAR_UIA_UNUSED(CreateFalseCondition);
    virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int property_id, VARIANT value, Condition** condition) = 0;
};

#undef TESSIVAR_UIA_UNUSED

} // namespace tessivar::uia
