#pragma once
// The Win32 headers for the runner's Windows-only steps, without min/max macros that clash with
// std::min and Qt. Includes nothing elsewhere.

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
