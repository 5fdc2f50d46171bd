// Loads SDL's shared library and its functions (sdl_library.h).
#include <SDL.h>

#include <dlfcn.h>

#include <string>

// Here SDL's names stay SDL's: they name the members filled in.
#define SDL_LIBRARY_KEEP_NAMES
#include "window/sdl_library.h"

Sdl_Library sdl_library;

bool load_sdl_library(std::string &error) {
    if (sdl_library.loaded) return true;
    // The name the runtime package installs; the development link as a fallback.
    void *library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) library = dlopen("libSDL2.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        error = std::string("SDL cannot be loaded: ") + (reason ? reason : "not found");
        return false;
    }
    Sdl_Library loaded;
#define SDL_LIBRARY_LOAD(name)                                                                  \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(library, #name));               \
    if (!loaded.name) {                                                                          \
        error = "SDL lacks " #name;                                                              \
        dlclose(library);                                                                        \
        return false;                                                                            \
    }
    SDL_LIBRARY_FUNCTIONS(SDL_LIBRARY_LOAD)
#undef SDL_LIBRARY_LOAD
    loaded.loaded = true;
    sdl_library = loaded;
    return true;
}
