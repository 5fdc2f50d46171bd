// The fixture writer's code. Built optimised and without sanitizers: it is
// test tooling, and instrumented it spent most of a sanitized run compressing
// fixtures rather than testing the viewer.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
