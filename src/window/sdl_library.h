// SDL, loaded when its backend is chosen rather than when the program starts:
// its libraries (sound, Wayland, D-Bus and theirs, about forty) cost a start
// over 10 ms on their own, and the X11 backend needs none of them. Included
// after SDL's headers by window_sdl2.cpp; every SDL call there goes through here.
#pragma once

#include <SDL.h>

#include <string>

// One list of SDL function names drives both the table of pointers and the lookups that fill it.
// load_sdl_library opens the shared library, looks up each listed name with dlsym and copies the
// finished table into sdl_library. The defines at the end then turn ordinary SDL calls into calls
// through that table, so the load must succeed before the first of them. A new function needs an
// entry here and a matching define below. One name the library lacks makes the whole load fail.
#define SDL_LIBRARY_FUNCTIONS(X)                                                                                 \
    X(SDL_CaptureMouse) X(SDL_CreateWindow) X(SDL_EventState) X(SDL_GL_CreateContext)    \
    X(SDL_GL_GetDrawableSize) X(SDL_GL_MakeCurrent) X(SDL_GL_SetAttribute) X(SDL_GL_SwapWindow)                 \
    X(SDL_GetCurrentVideoDriver) X(SDL_GetDesktopDisplayMode) X(SDL_GetDisplayBounds) X(SDL_GetError)           \
    X(SDL_GetGlobalMouseState) X(SDL_GetScancodeFromKey) X(SDL_GetWindowDisplayIndex) X(SDL_GetWindowFlags)     \
    X(SDL_GetWindowPosition) X(SDL_GetWindowSize) X(SDL_HideWindow) X(SDL_Init)          \
    X(SDL_PollEvent) X(SDL_PushEvent) X(SDL_Quit) X(SDL_RegisterEvents) X(SDL_SetError) X(SDL_SetHint)          \
    X(SDL_SetWindowBordered) X(SDL_SetWindowFullscreen) X(SDL_SetWindowPosition) X(SDL_SetWindowResizable)      \
    X(SDL_SetWindowSize) X(SDL_WaitEventTimeout) X(SDL_WasInit) X(SDL_getenv) X(SDL_GetVersion) X(SDL_SetClipboardText)

struct Sdl_Library {
// The type comes from SDL's own prototype, so arguments are still checked. The leading :: picks
// the global function rather than the member being declared: SDL_Quit gives decltype(&::SDL_Quit)
// SDL_Quit = nullptr.
#define SDL_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
    SDL_LIBRARY_FUNCTIONS(SDL_LIBRARY_MEMBER)
#undef SDL_LIBRARY_MEMBER
    bool loaded = false;
};
// Stays all null until a load succeeds; a failed load leaves it untouched, since the lookups go
// into a local copy first.
extern Sdl_Library sdl_library;

// Loads SDL once; false with the reason when it cannot be had.
bool load_sdl_library(std::string &error);

#ifndef SDL_LIBRARY_KEEP_NAMES
// These must come after SDL.h and the struct, whose declarations they would otherwise rewrite. A
// macro is not expanded again inside itself, so the member name survives.
#define SDL_CaptureMouse sdl_library.SDL_CaptureMouse
#define SDL_CreateWindow sdl_library.SDL_CreateWindow
#define SDL_EventState sdl_library.SDL_EventState
#define SDL_GL_CreateContext sdl_library.SDL_GL_CreateContext
#define SDL_GL_GetDrawableSize sdl_library.SDL_GL_GetDrawableSize
#define SDL_GL_MakeCurrent sdl_library.SDL_GL_MakeCurrent
#define SDL_GL_SetAttribute sdl_library.SDL_GL_SetAttribute
#define SDL_GL_SwapWindow sdl_library.SDL_GL_SwapWindow
#define SDL_GetCurrentVideoDriver sdl_library.SDL_GetCurrentVideoDriver
#define SDL_GetDesktopDisplayMode sdl_library.SDL_GetDesktopDisplayMode
#define SDL_GetDisplayBounds sdl_library.SDL_GetDisplayBounds
// Null like the rest before loading, so a failed load is reported through the error string
// instead.
#define SDL_GetError sdl_library.SDL_GetError
#define SDL_GetGlobalMouseState sdl_library.SDL_GetGlobalMouseState
#define SDL_GetScancodeFromKey sdl_library.SDL_GetScancodeFromKey
#define SDL_GetWindowDisplayIndex sdl_library.SDL_GetWindowDisplayIndex
#define SDL_GetWindowFlags sdl_library.SDL_GetWindowFlags
#define SDL_GetWindowPosition sdl_library.SDL_GetWindowPosition
#define SDL_GetWindowSize sdl_library.SDL_GetWindowSize
#define SDL_HideWindow sdl_library.SDL_HideWindow
#define SDL_Init sdl_library.SDL_Init
#define SDL_PollEvent sdl_library.SDL_PollEvent
#define SDL_PushEvent sdl_library.SDL_PushEvent
// Shuts SDL down but leaves the table filled and the library open.
#define SDL_Quit sdl_library.SDL_Quit
#define SDL_RegisterEvents sdl_library.SDL_RegisterEvents
// Variadic in SDL; a define without parameters passes any argument list through.
#define SDL_SetError sdl_library.SDL_SetError
#define SDL_SetHint sdl_library.SDL_SetHint
#define SDL_SetWindowBordered sdl_library.SDL_SetWindowBordered
#define SDL_SetWindowFullscreen sdl_library.SDL_SetWindowFullscreen
#define SDL_SetWindowPosition sdl_library.SDL_SetWindowPosition
#define SDL_SetWindowResizable sdl_library.SDL_SetWindowResizable
#define SDL_SetWindowSize sdl_library.SDL_SetWindowSize
#define SDL_WaitEventTimeout sdl_library.SDL_WaitEventTimeout
#define SDL_WasInit sdl_library.SDL_WasInit
#define SDL_getenv sdl_library.SDL_getenv
#define SDL_GetVersion sdl_library.SDL_GetVersion
#define SDL_SetClipboardText sdl_library.SDL_SetClipboardText
#endif
