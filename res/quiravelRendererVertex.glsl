// Slices of the volume, given in eye coordinates (the model-view matrix is the identity while
// they are drawn). GLSL 1.30 keeps the fixed-function built-ins and adds texelFetch.
#version 130

// Eye space to normalised volume texture coordinates.
uniform mat4 matTexture;

void main()
{
    vec4 vEye = gl_ModelViewMatrix * gl_Vertex;
    gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex;
    // The user clip planes cut the slices to the box.
    gl_ClipVertex = vEye;
    gl_TexCoord[0] = matTexture * vEye;
}
