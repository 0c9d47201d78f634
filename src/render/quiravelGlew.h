#pragma once

// Loads the OpenGL entry points of the current context through GLEW. Lives in a file of its
// own because glew.h and Qt's OpenGL headers cannot share a translation unit. A failure is
// written to the standard error stream and the caller goes on.
void quiravelInitializeGlew();
