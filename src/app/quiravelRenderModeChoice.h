#pragma once

#include <QString>

// True for the renderer names of OpenGL drawn on the CPU (Mesa's llvmpipe, softpipe and swrast,
// Windows' GDI and basic render drivers, SwiftShader): there the slices take seconds a picture.
bool isSoftwareOpenGLRenderer(const QString &strRenderer);

// The GL_RENDERER text of a context made the way the viewer's is; empty when no context can be
// made. QUIRAVEL_GL_RENDERER, when set, is used instead of asking the driver.
QString openGLRendererName();

// The 3D mode a start begins in: the one the user chose last, else "3D Cuda" where OpenGL is
// drawn in software and "3D OpenGL" elsewhere.
bool startsInCudaMode(const QString &strRememberedMode, bool bSoftwareOpenGL);
