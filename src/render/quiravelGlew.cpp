#include "render/quiravelGlew.h"

// Only glew.h here: Qt's OpenGL headers must not come in (see quiravelGlew.h).
#include <GL/glew.h>

#include <cstdio>

void quiravelInitializeGlew()
{
    // Core entry points of newer contexts are otherwise left out.
    glewExperimental = GL_TRUE;
    const GLenum uError = glewInit();
    if (uError != GLEW_OK)
        std::fprintf(stderr, "Error: %s\n", reinterpret_cast<const char *>(glewGetErrorString(uError)));
}
