// One slice, front to back: composites the volume sample under the colour and light buffers
// of the slices before it. Colour and light are premultiplied by their alpha.
#version 130

uniform sampler3D samVolume;
uniform sampler2D samLookupTable;
uniform sampler2D samColor;
uniform sampler2D samLight;
uniform float fSampleDistance;
uniform float fFilterRadius;
uniform float fScale;
uniform float fBias;

vec4 over(vec4 f, vec4 b)
{
    return f + (1.0 - f.a) * b;
}

// b raised to y for the value curve's exponents, which are never negative: b^0 = 1 for every
// b (as 0^0 = 1), else 0 for b <= 0. GLSL leaves pow undefined for a negative base and for 0^0.
float power(float b, float y)
{
    if (y == 0.0)
        return 1.0;
    if (b <= 0.0)
        return 0.0;
    return exp2(y * log2(b));
}

// The value curve of the CUDA ray caster, with its clamps: the scaled value to [0, 1] (NaN
// giving 0), the bias to [-1, 1]; then an exponent, then a gain around 0.5.
float bias(float value, float b)
{
    b = clamp(b, -1.0, 1.0);
    float e = 0.5 + 0.5 * b;
    float x = power(value > 0.0 ? min(value, 1.0) : 0.0, e);
    float c = 1.0 - abs(b);
    if (x < 0.5)
        return 0.5 * power(2.0 * x, c);
    return 1.0 - 0.5 * power(2.0 * (1.0 - x), c);
}

void main()
{
    vec2 p = gl_FragCoord.xy;
    ivec2 q = ivec2(p);
    vec4 prevColor = texelFetch(samColor, q, 0);
    vec4 prevLight = texelFetch(samLight, q, 0);

    // Light passed on from the slices in front, blurred; outside the buffer its border is white.
    float d = 4.0 * fFilterRadius;
    vec2 size = vec2(textureSize(samLight, 0));
    vec4 filteredLight = 0.25 * prevLight;
    filteredLight += 0.0625 * texture(samLight, (p + vec2(-d, -d)) / size);
    filteredLight += 0.0625 * texture(samLight, (p + vec2(d, -d)) / size);
    filteredLight += 0.0625 * texture(samLight, (p + vec2(-d, d)) / size);
    filteredLight += 0.0625 * texture(samLight, (p + vec2(d, d)) / size);
    filteredLight += 0.125 * texture(samLight, (p + vec2(0.0, -d)) / size);
    filteredLight += 0.125 * texture(samLight, (p + vec2(0.0, d)) / size);
    filteredLight += 0.125 * texture(samLight, (p + vec2(-d, 0.0)) / size);
    filteredLight += 0.125 * texture(samLight, (p + vec2(d, 0.0)) / size);

    float v = bias(fScale * texture(samVolume, gl_TexCoord[0].xyz).r, fBias);
    vec4 entry = texture(samLookupTable, vec2(v, 0.5));
    float a = 1.0 - power(1.0 - entry.a, fSampleDistance);

    vec4 currentColor = vec4(entry.rgb * prevLight.rgb * (1.0 - prevLight.a) * a, a);
    vec4 currentLight = vec4(entry.rgb * a, a);
    gl_FragData[0] = over(prevColor, currentColor);
    gl_FragData[1] = over(filteredLight, currentLight);
}
